// The control socket's message: one request and one reply per transaction,
// at most 2048 bytes, little-endian. The reply is built in the request's
// buffer: fields a command does not set keep the request's bytes.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kControlMessageSize = 2048;
constexpr size_t kControlHeaderSize = 8;

struct ControlMessage {
  uint32_t Code;  // request: command; reply: status (0 ok, 1 unknown, 2 not permitted, or the code on failure)
  uint32_t Size;  // payload length or a command-specific argument/result
  uint8_t Payload[kControlMessageSize - kControlHeaderSize];
};
static_assert(sizeof(ControlMessage) == 2048);
static_assert(offsetof(ControlMessage, Payload) == 8);

enum ControlStatus : uint32_t {
  kControlOk = 0,
  kControlUnknown = 1,
  kControlNotPermitted = 2,
};

enum ControlCommand : uint32_t {
  kCmdReadSettings = 1,
  kCmdWriteSettings = 2,
  kCmdReadZoneHeader = 3,
  kCmdStartTransfer = 4,
  kCmdReadStatistics = 6,
  kCmdReloadZone = 7,
  kCmdSaveZone = 8,
  kCmdReloadAccess = 10,
  kCmdWalkAccess = 11,
  kCmdReadCertName = 12,
  kCmdRemoveCacheEntry = 13,
  kCmdClearCache = 14,
  kCmdWalkCache = 15,
  kCmdAddRecord = 17,
  kCmdRemoveRecord = 18,
  kCmdRemoveRecords = 19,
  kCmdWalkZone = 20,
  kCmdAddBlockedDomain = 21,
  kCmdRemoveBlockEntry = 22,
  kCmdRemoveBlockedDomain = 23,
  kCmdWalkDomainList = 24,
  kCmdWalkHostsList = 25,
  kCmdRestoreGateway = 31,
  kCmdRemoveGateway = 32,
  kCmdFindFirstLog = 41,
  kCmdFindNextLog = 42,
  kCmdFindCloseLog = 43,
  kCmdOpenLog = 44,
  kCmdCloseLog = 45,
  kCmdReadLogLine = 46,
  kCmdWriteLog = 47,
  kCmdReadSetting = 48,
  kCmdWriteSetting = 49,
};

// The find-data record of commands 41 and 42 (320 bytes).
struct LogFindData {
  uint32_t Attributes;    // 0x10: directory
  uint64_t CreationTime;  // 100-ns units since 1601-01-01 UTC
  uint64_t LastAccessTime;
  uint64_t LastWriteTime;
  uint32_t SizeHigh;
  uint32_t SizeLow;
  uint32_t Reserved0;
  uint32_t Reserved1;
  char FileName[260];
  char ShortName[14];
  uint8_t Padding[2];
} __attribute__((packed));
static_assert(sizeof(LogFindData) == 320);
static_assert(offsetof(LogFindData, LastWriteTime) == 20);
static_assert(offsetof(LogFindData, SizeHigh) == 28);
static_assert(offsetof(LogFindData, FileName) == 44);
static_assert(offsetof(LogFindData, ShortName) == 304);
