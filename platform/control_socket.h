// The local control socket: SOCK_SEQPACKET at $VELTRIN_PIPE (default
// /run/veltrin_dns_server), so each message keeps its boundaries.
#pragma once
#include <cstddef>
#include <string>

std::string ControlSocketPath();

// Server side: a listening socket (mode 0666, anyone may connect; rights
// are checked per connection), or -1.
int OpenControlListener(const std::string& path);

// Client side: a connected socket, or -1.
int ConnectControlSocket(const std::string& path);

// One transaction: sends `length` bytes of message, receives the reply into
// the same buffer (capacity bytes). Returns the reply length, or -1.
long ControlTransact(int fd, void* message, size_t length, size_t capacity);
