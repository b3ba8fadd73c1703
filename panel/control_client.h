// The panel's side of the control socket: one connection for the whole
// process, opened on first use and dropped when a transaction fails, so the
// next request reconnects. All calls come from the user-interface thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/control_message.h"

// Sends (code, word) and, with a payload, `word` bytes of it. -1: the socket
// could not be opened or the transaction failed; 0: the reply is shorter than
// 8 bytes, refused, or its size word is below min_size or beyond what
// arrived; 1: size-word bytes of payload were copied to destination (when
// given; at most capacity bytes, so a fixed record cannot be overrun).
int QueryServer(uint32_t code, uint32_t word, const void* payload, uint32_t min_size, void* destination,
                size_t capacity = kControlMessageSize - kControlHeaderSize);

// -1 on socket failure, 0 when the reply is shorter than 4 bytes or
// refused, else the number of reply bytes. payload_length bytes of payload
// are sent (`size` of them unless the size word is an argument).
int SendCommand(uint32_t code, uint32_t size, const void* payload);
int SendCommand(uint32_t code, uint32_t size, const void* payload, size_t payload_length);

// Command 49: one value of the settings file by section and key; no value
// deletes it. Returns what SendCommand returns.
int WriteServerSetting(const char* section, const char* key, const char* value);
// Command 48: the value's text into text (NUL-terminated); 1 when read, as
// QueryServer.
int ReadServerSetting(const char* section, const char* key, char* text, size_t capacity);

// For requests with their own builders: the shared buffer, and one
// transaction of `length` request bytes. Returns the reply length or -1.
ControlMessage& ControlBuffer();
long ServerTransact(size_t length);

void CloseServerConnection();

// Commands 42, 43, 45 and 46 carry only a handle: sends it, as ServerTransact.
long SendHandleCommand(uint32_t code, uint32_t size, uint64_t handle);
// The handle (or count) a reply holds at p.
uint64_t ReadHandleWord(const uint8_t* p);
// Closes the connection when the server has ended it since the last
// request, so the next request connects anew instead of failing once.
void DropClosedServerConnection();
