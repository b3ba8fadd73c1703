// The control socket's server: one thread accepting connections and one
// thread per connection; every command runs under PipeLock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

extern std::mutex PipeLock;
extern std::atomic<bool> PipeStopFlag;

// Starts listening on the control socket; false when it cannot be opened.
bool StartControlServer();
// Sets PipeStopFlag, stops accepting and removes the socket file.
void StopControlServer();

// One command, as a connection runs it: the request of `length` bytes is in
// `message` (2048 bytes); the reply is built in place. Returns the reply
// length. Stream and search handles live in the connection record.
struct ControlConnection;
ControlConnection* NewControlConnection(bool administrator);
void CloseControlConnection(ControlConnection* connection);
size_t RunControlCommand(ControlConnection* connection, uint8_t* message, size_t length);
