// The control socket's server: one thread accepting connections and one
// thread per connection; every command runs under ControlLock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "server/config/configuration.h"  // ControlLock

extern std::atomic<bool> ControlStopFlag;

// Bounds that keep one local user from taking the server's descriptors and
// threads. Connections beyond them are closed at once, without a reply.
constexpr int kMaxControlConnections = 64;
// Of those, the last ones only administrators get.
constexpr int kAdministratorReserve = 8;
constexpr int kMaxConnectionsPerUser = 8;  // non-administrators
// Open streams and searches (commands 41 and 44) of one connection, and of
// all non-administrator connections together.
constexpr size_t kMaxHandlesPerConnection = 16;
constexpr int kMaxUserHandles = 256;
// A connection without a command for this long is closed;
// VELTRIN_CONTROL_IDLE_SECONDS changes it, for tests.
constexpr int kControlIdleSeconds = 60;

// Starts listening on the control socket; false when it cannot be opened.
bool StartControlServer();
// Sets ControlStopFlag, stops accepting and removes the socket file.
void StopControlServer();

// One command, as a connection runs it: the request of `length` bytes is in
// `message` (2048 bytes); the reply is built in place. Returns the reply
// length. Stream and search handles live in the connection record.
struct ControlConnection;
ControlConnection* NewControlConnection(bool administrator);
void CloseControlConnection(ControlConnection* connection);
size_t RunControlCommand(ControlConnection* connection, uint8_t* message, size_t length);
