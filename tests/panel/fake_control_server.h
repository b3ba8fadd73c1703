// A stand-in for nimbard's control socket, for replies a real server on
// this machine does not give (yet): it answers the settings record
// (commands 1 and 2), the access list walk (11) from canned replies, the
// keyed values (48 and 49) from a map, and the reload (10), and keeps what
// the panel sent.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "platform/control_socket.h"

// One background thread runs Serve for all clients while the test thread prepares answers and
// reads back what arrived. mutex_ guards the data both use; stop_ is atomic instead, and path_ and
// listener_ stay unchanged while the thread runs.
class FakeControlServer {
 public:
  // One walk reply: its size word and payload.
  struct WalkReply {
    // Sent in the reply's Size field as given. The number of bytes sent follows payload.size(), so
    // a test can make the two disagree.
    uint32_t size;
    std::vector<uint8_t> payload;
  };

  explicit FakeControlServer(std::string path) : path_(std::move(path)) {
    listener_ = OpenControlListener(path_);
    // Starting the thread in the body means that members declared after thread_ are already
    // constructed when Serve uses them. Without a listener no thread starts, and Listening tells
    // the test so.
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeControlServer() {
    // The flag has to be set before the join, or Serve would never leave its loop. The listener is
    // closed only after the join because Serve still polls it until then.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
  }
  bool Listening() const { return listener_ >= 0; }

  // Set before the panel asks.
  void SetRecord(const ServerSettings& record) {
    std::lock_guard lock(mutex_);
    record_ = record;
  }
  void SetWalk(std::vector<WalkReply> replies) {
    std::lock_guard lock(mutex_);
    walk_ = std::move(replies);
  }
  void SetValue(const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    // Answer builds the same "section/key" name, so both places must change together.
    values_[section + "/" + key] = value;
  }

  // What the panel left.
  std::map<std::string, std::string> Values() {
    // The getters return copies made under the lock, so a test can inspect them while the thread
    // goes on serving.
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::vector<ServerSettings> RecordsWritten() {
    std::lock_guard lock(mutex_);
    return records_written_;
  }
  std::vector<uint32_t> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void Serve() {
    std::vector<int> clients;
    while (!stop_) {
      // Rebuilt each round because clients come and go. Entry 0 is the listener, so clients start
      // at 1.
      std::vector<pollfd> wait{{listener_, POLLIN, 0}};
      for (int fd : clients) wait.push_back({fd, POLLIN, 0});
      // The 50 ms timeout lets the loop look at stop_ even when nobody sends anything.
      if (poll(wait.data(), wait.size(), 50) <= 0) continue;
      if (wait[0].revents & POLLIN) {
        int fd = accept(listener_, nullptr, nullptr);
        // The new client has no entry in wait yet, so it is first served in the next round.
        if (fd >= 0) clients.push_back(fd);
      }
      for (size_t i = 1; i < wait.size(); i++) {
        // Any event counts, not just POLLIN: a hangup must reach recv too, so that the client gets
        // closed below.
        if (wait[i].revents == 0) continue;
        const int fd = wait[i].fd;
        ControlMessage message{};
        ssize_t n = recv(fd, &message, sizeof message, 0);
        // The signed comparison keeps a recv result of -1 from turning into a huge length. Errors,
        // a closed peer and a message shorter than the header all give reply 0, which drops the
        // client.
        size_t reply = n >= static_cast<ssize_t>(kControlHeaderSize) ? Answer(&message, static_cast<size_t>(n)) : 0;
        // MSG_NOSIGNAL turns a send to a vanished peer into an error; otherwise SIGPIPE could end
        // the whole test process.
        if (reply == 0 || send(fd, &message, reply, MSG_NOSIGNAL) != static_cast<ssize_t>(reply)) {
          close(fd);
          // Erasing here does not disturb the loop, which walks wait and not clients.
          clients.erase(std::find(clients.begin(), clients.end(), fd));
        }
      }
    }
    for (int fd : clients) close(fd);
  }

  // Counted texts of commands 48 and 49; false when one runs past the end.
  static bool ReadCounted(const uint8_t* payload, size_t length, size_t* at, std::string* text, bool* present) {
    if (*at >= length) return false;
    // The count includes one closing byte that is left out of the text: 3, 'a', 'b', 0 yields "ab"
    // and moves at by 4. A count of 0 means no text, 1 an empty one.
    const size_t count = payload[(*at)++];
    *present = count != 0;
    if (count == 0) return true;
    if (*at + count > length) return false;
    text->assign(reinterpret_cast<const char*>(payload + *at), count - 1);
    *at += count;
    return true;
  }

  // Overwrites the request with its reply and returns the reply's length. Successful cases return
  // from inside the switch; a break leads to the failure reply at the end.
  size_t Answer(ControlMessage* m, size_t length) {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so failed and unknown commands show up in Commands as well.
    commands_.push_back(m->Code);
    const size_t payload_length = length - kControlHeaderSize;
    const uint32_t code = m->Code;
    m->Code = kControlOk;
    switch (code) {
      case kCmdReadSettings:
        memcpy(m->Payload, &record_, sizeof record_);
        m->Size = sizeof record_;
        return kControlHeaderSize + sizeof record_;
      case kCmdWriteSettings:
        // A record that is too short fails and leaves both record_ and records_written_ as they
        // were.
        if (payload_length < sizeof(ServerSettings)) break;
        records_written_.emplace_back();
        memcpy(&records_written_.back(), m->Payload, sizeof(ServerSettings));
        memcpy(&record_, m->Payload, sizeof(ServerSettings));
        return kControlHeaderSize;
      case kCmdReloadAccess:
        return kControlHeaderSize;
      case kCmdWalkAccess: {
        // Handles are positions + 1, as the server's.
        uint64_t cursor = 0;
        if (m->Size != 0 && payload_length >= 8) memcpy(&cursor, m->Payload, 8);
        // Size 0 starts the walk at the first entry; otherwise cursor 2 means index 1. Cursor 0,
        // which a payload under 8 bytes also leaves, wraps around here and is refused on the next
        // line.
        const size_t index = m->Size == 0 ? 0 : static_cast<size_t>(cursor - 1);
        if (m->Size != 0 && (cursor == 0 || index >= walk_.size())) break;
        // Reached only when a walk starts on an empty list; the reply is then a success with Size
        // 0.
        if (index >= walk_.size()) {
          m->Size = 0;
          return kControlHeaderSize;
        }
        const WalkReply& r = walk_[index];
        memcpy(m->Payload, r.payload.data(), r.payload.size());
        m->Size = r.size;
        return kControlHeaderSize + r.payload.size();
      }
      case kCmdReadSetting:
      case kCmdWriteSetting: {
        std::string section, key, value;
        bool has_section, has_key, has_value = false;
        size_t at = 0;
        if (!ReadCounted(m->Payload, payload_length, &at, &section, &has_section) ||
            !ReadCounted(m->Payload, payload_length, &at, &key, &has_key) || !has_section || !has_key)
          break;
        const std::string name = section + "/" + key;
        if (code == kCmdReadSetting) {
          auto it = values_.find(name);
          // A missing value reads as an empty text, not as a failure: Size is 1 and the payload
          // just the terminator. "abc" would give Size 4.
          const std::string text = it == values_.end() ? "" : it->second;
          memcpy(m->Payload, text.c_str(), text.size() + 1);
          m->Size = static_cast<uint32_t>(text.size() + 1);
          return kControlHeaderSize + text.size() + 1;
        }
        if (!ReadCounted(m->Payload, payload_length, &at, &value, &has_value)) break;
        // A value with count 0 deletes the entry, while count 1 stores an empty text.
        if (has_value)
          values_[name] = value;
        else
          values_.erase(name);
        m->Size = 1;
        return kControlHeaderSize;
      }
      default:
        m->Code = kControlUnknown;
        return kControlHeaderSize;
    }
    m->Code = code;  // failed, as the server reports it
    return kControlHeaderSize;
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  ServerSettings record_{};
  std::vector<WalkReply> walk_;
  std::map<std::string, std::string> values_;
  std::vector<ServerSettings> records_written_;
  std::vector<uint32_t> commands_;
};
