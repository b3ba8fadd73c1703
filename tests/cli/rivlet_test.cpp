// rivlet against a tiny control server of the test's own that answers with
// crafted replies and records every request.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/rivlet_commands.h"
#include "common/block_entry.h"
#include "common/cache_entry.h"
#include "common/control_message.h"
#include "common/server_settings.h"
#include "common/settings.h"
#include "platform/control_socket.h"
#include "tests/support/test_support.h"

namespace {

// Tests compare this text byte for byte, so the line holding only two spaces counts too. It names
// fewer commands than the tests below exercise: print block, SRV records, gateway and setdefault
// are accepted without being listed.
const std::string kFullUsage =
    "Usage:\n"
    "  rivlet print [cache]\n"
    " for Administrators:\n"
    "  rivlet add    <name>   <ttl> A     <ip-address>\n"
    "  rivlet add    <domain> <ttl> NS    <server>\n"
    "  rivlet add    <alias>  <ttl> CNAME <name>\n"
    "  rivlet add    <name>   <ttl> MX    <preference> <server>\n"
    "  rivlet add    <name>   <ttl> AAAA  <ip6-address>\n"
    "  rivlet remove <name>   <type>\n"
    "  \n"
    "      <name>, <server> == full name including domain\n";
// This is a prefix of the full text, so only a comparison for equality can tell the two apart; a
// search for it would match both.
const std::string kShortUsage = "Usage:\n  rivlet print [cache]\n";

// Run takes its clock as a function, and this fixed value makes the remaining seconds of cache
// entries exact.
constexpr time_t kNow = 1700000000;

// Copies the object's memory as it lies, so numbers go out in the host's own byte order. T must be
// a plain value type without pointers, and its width decides how many bytes are sent.
template <typename T>
std::string Raw(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Yields 0 when fewer than four bytes remain at the offset, so a request that ends early reads
// like one with zero fields instead of reading past the string. memcpy also allows unaligned
// offsets.
uint32_t Read32(const std::string& s, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= s.size()) memcpy(&v, s.data() + offset, 4);
  return v;
}

// Same bounds rule as Read32. At offset 0 of a record block it reads the handle, and at offset 8
// of a walk request the cursor.
uint64_t Read64(const std::string& s, size_t offset) {
  uint64_t v = 0;
  if (offset + 8 <= s.size()) memcpy(&v, s.data() + offset, 8);
  return v;
}

// The size word is taken from the caller and not from the payload. The gateway test relies on that
// to send a result number there with no payload behind it.
std::string Reply(uint32_t status, uint32_t size, const std::string& payload) {
  return Raw(status) + Raw(size) + payload;
}
// Four bytes with no size word. With kControlOk this confirms an add or remove, and in answer to a
// walk it means that there is no record, which ends the listing normally.
std::string StatusOnly(uint32_t status) { return Raw(status); }

// A zone record or cache entry block: `ttl` is the TTL of a zone record or
// the expiry of a cache entry; data is text, or 16 raw bytes for AAAA.
std::string RecordBlock(uint64_t handle, uint64_t next, uint32_t type, const std::string& owner, uint32_t ttl,
                        uint32_t key = 0, uint16_t port = 0, const std::string& data = "") {
  // Zero initialization keeps the fields that are not set below at 0, so blocks are the same on
  // every run.
  CacheEntry e{};
  e.Handle = handle;
  e.Next = next;
  e.Expiry = ttl;
  e.Key = key;
  e.Aux = port;
  e.Type = type;
  // The casts keep only the low eight bits of both lengths, so data and owner must stay within 255
  // characters. The longest owner used here has 200.
  e.DataLength = static_cast<uint8_t>(data.size());
  e.NameLength = static_cast<uint8_t>(owner.size());
  // The texts start at the owner offset inside the entry, so the struct's bytes are cut there
  // before they are appended. With empty data, as for type A, two NULs follow the owner.
  std::string block = Raw(e).substr(0, kCacheEntryOwnerOffset) + owner + '\0' + data + '\0';
  // Brings the block to the size that the shared code derives from the entry, filling up with zero
  // bytes.
  block.resize(CacheEntrySize(&e), '\0');
  return block;
}

// Announces the bytes that are really sent. A block cut short beforehand therefore still makes a
// consistent reply, and only the lengths inside the record run past its end.
std::string WalkReply(const std::string& block) {
  return Reply(kControlOk, static_cast<uint32_t>(block.size()), block);
}

std::string BlockWalkReply(uint64_t handle, uint64_t next, uint32_t hits, const std::string& text) {
  // An entry is the 8-byte next handle, the 4-byte hit count and the text. The entry's own handle
  // goes in front of it afterwards and is not part of the padded entry size.
  std::string entry = Raw(next) + Raw(hits) + text;
  entry.resize(BlockEntrySize(text.size()), '\0');
  std::string payload = Raw(handle) + entry;
  return Reply(kControlOk, static_cast<uint32_t>(payload.size()), payload);
}

uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, bytes, 4);
  return v;
}

// Serves one connection at a time; every request is recorded and handed to
// the answer function, which returns the reply or nothing to hang up.
class FakeControlServer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  FakeControlServer(const std::string& path, Answer answer) : answer_(std::move(answer)) {
    listener_ = OpenControlListener(path);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    // Must come last: the thread uses the listener and the stop pipe at once. If the listener
    // could not be opened, Serve returns immediately and ok() tells the test.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeControlServer() {
    char c = 0;
    // Nobody reads this byte, so the pipe stays readable and ends both the wait on an open
    // connection and the wait for the next one.
    if (write(stop_[1], &c, 1) != 1) {
    }
    // Joining comes before the closes, because the thread may still be polling these descriptors.
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    if (listener_ >= 0) close(listener_);
  }
  bool ok() const { return listener_ >= 0; }
  // Returns a copy made under the lock, since the server thread may append while the test looks at
  // the list.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for fd or the stop signal; false on stop.
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Waits without a time limit. When both descriptors are ready the result is false, so stopping
    // wins over pending data; a failed poll also counts as a stop.
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }
  void Serve() {
    // The outer loop takes one client and the inner loop answers its requests until it hangs up. A
    // second client waits in the listen queue meanwhile.
    while (listener_ >= 0 && Wait(listener_)) {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      char buffer[4096];
      while (Wait(c)) {
        // One recv counts as one request, so a request has to arrive in one piece and fit the
        // buffer. Zero means that the client closed the connection.
        ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::string request(buffer, static_cast<size_t>(n));
        {
          // Recording happens before the reply is sent, so a test that has seen Run return also
          // finds the request. The lock is released before the answer function runs.
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        // Runs on the server thread, so whatever a test's lambda captures by reference is read
        // from there.
        std::optional<std::string> reply = answer_(request);
        // MSG_NOSIGNAL turns a send to a client that has gone into an error; otherwise SIGPIPE
        // could end the whole test process. An empty optional leaves the loop, and the close below
        // is what the client sees as a hang-up.
        if (!reply || send(c, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) break;
      }
      close(c);
    }
  }

  Answer answer_;
  int listener_ = -1;
  // Index 0 is the end that Wait polls, index 1 the end the destructor writes to.
  int stop_[2];
  std::thread thread_;
  // Guards requests_ alone; the other members are set before the thread starts.
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Gives each test its own directory, with the environment pointing at a socket and a settings file
// inside it. The client runs inside the test process and talks to the server thread over that
// socket.
class RivletTest : public ::testing::Test {
 protected:
  // Answers command 1 with the settings (a full success unless `settings`
  // says otherwise) and hands the rest to `answer`.
  void StartServer(std::function<std::optional<std::string>(uint32_t code, const std::string& request)> answer,
                   std::optional<std::string> settings = std::nullopt) {
    // Zero bytes are enough, as it is the full length of the payload that unlocks the
    // administrator commands. A success with only 8 bytes leads to the restricted mode tested
    // further down.
    std::string full = Reply(kControlOk, sizeof(ServerSettings), std::string(sizeof(ServerSettings), '\0'));
    std::string settings_reply = settings.value_or(full);
    server_ = std::make_unique<FakeControlServer>(
        dir_.File("ctl"), [answer, settings_reply](const std::string& request) -> std::optional<std::string> {
          uint32_t code = Read32(request, 0);
          // The settings request is handled here, so a test's answer function sees only the
          // commands that follow the connection test.
          if (code == kCmdReadSettings) return settings_reply;
          return answer(code, request);
        });
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(server_->ok());
  }

  // The tests expect 4 from a successful add or remove and 1 from a finished print, gateway or
  // setdefault. Usage texts, refusals, an inactive service and a broken listing give 0, and a
  // connection lost during add or remove gives -1.
  int Run(const std::vector<std::string>& args) {
    // Cleared on each call, so out() shows the output of the latest run only.
    out_.str("");
    return rivlet::Run(args, out_, [] { return kNow; });
  }
  std::string out() const { return out_.str(); }
  // The requests other than the connection tests.
  std::vector<std::string> Commands() {
    std::vector<std::string> r;
    for (const std::string& m : server_->requests())
      if (Read32(m, 0) != kCmdReadSettings) r.push_back(m);
    return r;
  }

  // Declared first because the two environment values below need its path. Members are destroyed
  // in reverse, so the server thread has ended before the directory object goes.
  TempDir dir_;
  ScopedEnv pipe_{"VELTRIN_PIPE", dir_.File("ctl")};
  ScopedEnv config_{"VELTRIN_CONFIG", dir_.File("quorin.conf")};
  std::unique_ptr<FakeControlServer> server_;
  std::ostringstream out_;
};

TEST_F(RivletTest, NoArgumentsPrintsFullUsageWithoutConnecting) {
  // No server is running, so an attempt to connect would print the text expected in the next test.
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(out(), kFullUsage);
}

TEST_F(RivletTest, UnreachableServerIsNotActive) {
  EXPECT_EQ(Run({"print"}), 0);
  EXPECT_EQ(out(), "Service not active\n");

  // A server that hangs up instead of answering the connection test.
  server_ = std::make_unique<FakeControlServer>(dir_.File("ctl"), [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(Run({"add", "pc.home.lan", "60", "A", "10.0.0.9"}), 0);
  EXPECT_EQ(out(), "Service not active\n");
  // The one request is the connection test: after the hang-up the add itself is never sent.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(RivletTest, LastUnknownWordPrintsUsage) {
  StartServer([](uint32_t, const std::string&) { return StatusOnly(kControlOk); });
  // The last word decides. In srv1 srv2 the first word could pass for a server name, but the
  // second is no command, and print followed by zone is refused in the same way.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"hello"}, {"srv1", "srv2"}, {"print", "zone"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out(), kFullUsage);
  }
  EXPECT_TRUE(Commands().empty());
}

TEST_F(RivletTest, AddSendsEachTypeInItsRequestLayout) {
  StartServer([](uint32_t, const std::string&) { return StatusOnly(kControlOk); });
  uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    std::vector<std::string> args;
    // In the request these are the words at offsets 4, 8, 12, 16 and 24. The word at 20 is the
    // owner's length, which the loop takes from the arguments.
    uint32_t type, ttl, key, value, data_length;
    std::string data;  // the bytes behind the owner's NUL
  };
  // The key word depends on the type: the address for A, the preference for MX, and priority and
  // weight packed together for SRV, where 1 and 65535 give 65536 + 65535 = 131071. SRV also puts
  // its port in the value word. Only AAAA states a data length, because its 16 raw bytes may
  // contain zeros; the other types end their data with a NUL, which stands alone for A. The TTL
  // 4294967295 is the largest that 32 bits hold.
  const Case cases[] = {
      {{"add", "pc1.example.org", "3600", "A", "10.0.0.9"}, 1, 3600, Address(10, 0, 0, 9), 0, 0, std::string(1, '\0')},
      {{"ADD", "example.org", "0", "ns", "ns1.example.org"}, 2, 0, 0, 0, 0, std::string("ns1.example.org") + '\0'},
      {{"add", "www.example.org", "60", "Cname", "pc1.example.org"},
       5,
       60,
       0,
       0,
       0,
       std::string("pc1.example.org") + '\0'},
      {{"add", "example.org", "300", "MX", "10", "mail.example.org"},
       15,
       300,
       10,
       0,
       0,
       std::string("mail.example.org") + '\0'},
      {{"add", "pc1.example.org", "4294967295", "AAAA", "fe80::1"},
       28,
       4294967295u,
       0,
       0,
       16,
       std::string(reinterpret_cast<const char*>(v6), 16)},
      {{"add", "_sip._tcp.example.org", "60", "srv", "1", "65535", "5060", "sip.example.org"},
       33,
       60,
       1u << 16 | 65535,
       5060,
       0,
       std::string("sip.example.org") + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    // The server lives through all cases and its record keeps growing, so each case checks for
    // exactly one more request.
    size_t before = Commands().size();
    EXPECT_EQ(Run(c.args), 4);
    EXPECT_EQ(out(), c.args[1] + " added\n");
    std::vector<std::string> sent = Commands();
    ASSERT_EQ(sent.size(), before + 1);
    const std::string& m = sent.back();
    // The literal pins the number on the wire, so changing the shared constant for this command
    // would fail here.
    EXPECT_EQ(Read32(m, 0), 17u);
    EXPECT_EQ(Read32(m, 4), c.type);
    EXPECT_EQ(Read32(m, 8), c.ttl);
    EXPECT_EQ(Read32(m, 12), c.key);
    EXPECT_EQ(Read32(m, 16), c.value);
    EXPECT_EQ(Read32(m, 20), c.args[1].size());
    EXPECT_EQ(Read32(m, 24), c.data_length);
    // Seven 32-bit words make 28 bytes, and the texts follow. Comparing up to the end of the
    // request also catches surplus bytes.
    EXPECT_EQ(m.substr(28), c.args[1] + '\0' + c.data);
  }
}

TEST_F(RivletTest, AddWithBadArgumentsSendsNothing) {
  StartServer([](uint32_t, const std::string&) { return StatusOnly(kControlOk); });
  // Several cases sit just past a limit. The TTL 4294967296 is 2^32 and would wrap to 0. An SRV
  // weight of 65536 would run into the priority half: 1 << 16 | 65536 is again 65536, the same as
  // priority 1 with weight 0. An MX preference of 65536 and a port of 70000 exceed 16 bits, and
  // names of 256 characters are refused both as owner and as target.
  const std::vector<std::vector<std::string>> usage_cases = {
      {"add", "host", "3600", "A", "300.1.1.1"},
      {"add", "host", "3600", "A", "10.0.0"},
      {"add", "host", "12x", "A", "10.0.0.1"},
      {"add", "host", "-1", "A", "10.0.0.1"},
      {"add", "host", "+1", "A", "10.0.0.1"},
      {"add", "host", "", "A", "10.0.0.1"},
      {"add", "host", "4294967296", "A", "10.0.0.1"},
      {"add", "host", "60", "TXT", "hello"},
      {"add", "host", "60", "AAAA", "10.0.0.1"},
      {"add", "host", "60", "MX", "10"},
      {"add", "host", "60", "MX", "65536", "mail"},
      {"add", "host", "60", "SRV", "1", "2", "target"},
      {"add", "host", "60", "SRV", "1", "2", "70000", "target"},
      {"add", "host", "60", "SRV", "1", "65536", "80", "target"},
      {"add", std::string(256, 'a'), "60", "A", "10.0.0.1"},
      {"add", "host", "60", "CNAME", std::string(256, 'a')},
  };
  for (const auto& args : usage_cases) {
    // Indexes 2 and 3 exist because each case has at least five words. The cut keeps the
    // 256-character name out of the trace.
    SCOPED_TRACE(args[2] + " " + args[3] + " " + args.back().substr(0, 20));
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out(), kFullUsage);
  }
  // Fewer than four words: silence.
  EXPECT_EQ(Run({"add", "host", "3600", "A"}), 0);
  EXPECT_EQ(out(), "");
  // Checked once after all cases, since any request sent on the way would still be in the record.
  EXPECT_TRUE(Commands().empty());
}

TEST_F(RivletTest, RefusedOrShortAddAndRemoveFail) {
  struct Case {
    std::optional<std::string> reply;
    int exit_code;
  };
  // A refusal carries the command's own code in the status word and is treated like the
  // not-permitted status. The two-byte string needs its explicit length, as a plain literal would
  // end at the first NUL.
  const Case cases[] = {
      {StatusOnly(kCmdAddRecord), 0},  // refused (duplicate)
      {StatusOnly(kControlNotPermitted), 0},
      {std::string("\0\0", 2), 0},  // shorter than a status word
      {std::nullopt, -1},           // hung up
  };
  for (const Case& c : cases) {
    // The old server has to go first: the new one is built before the assignment would release the
    // old one, and both use the same socket path.
    server_.reset();
    StartServer([&c](uint32_t, const std::string&) { return c.reply; });
    EXPECT_EQ(Run({"add", "pc1.example.org", "3600", "A", "10.0.0.9"}), c.exit_code);
    EXPECT_EQ(out(), "operation failed\n");
    // After a hang-up the server accepts again, so the remove passes its own connection test
    // before it fails.
    EXPECT_EQ(Run({"remove", "pc1.example.org", "A"}), c.exit_code);
    EXPECT_EQ(out(), "operation failed\n");
  }
}

TEST_F(RivletTest, RemoveSendsTypeAndName) {
  StartServer([](uint32_t, const std::string&) { return StatusOnly(kControlOk); });
  const std::pair<const char*, uint32_t> types[] = {{"A", 1}, {"ns", 2}, {"CNAME", 5}, {"Mx", 15}, {"SRV", 33}};
  for (const auto& [word, code] : types) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Run({"Remove", "pc1.example.org", word}), 4);
    EXPECT_EQ(out(), "pc1.example.org removed\n");
    const std::string m = Commands().back();
    EXPECT_EQ(Read32(m, 0), 19u);
    EXPECT_EQ(Read32(m, 4), code);
    // The name starts right behind the type and has no length word, unlike in an add request. Its
    // NUL marks the end.
    EXPECT_EQ(m.substr(8), std::string("pc1.example.org") + '\0');
  }
  size_t sent = Commands().size();
  // AAAA is a type for add but not for remove, so the usage text appears. With the type missing
  // altogether, the command stays silent like a short add.
  EXPECT_EQ(Run({"remove", "pc1.example.org", "AAAA"}), 0);
  EXPECT_EQ(out(), kFullUsage);
  EXPECT_EQ(Run({"remove", "pc1.example.org"}), 0);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(Commands().size(), sent);
}

TEST_F(RivletTest, RestrictedModeOffersOnlyTheShortUsage) {
  // Both replies restrict the client: an explicit refusal, and a success whose payload is shorter
  // than the full settings.
  for (const std::string& settings : {StatusOnly(kControlNotPermitted), Reply(kControlOk, 8, std::string(8, '\0'))}) {
    server_.reset();
    StartServer(
        [](uint32_t code, const std::string&) -> std::optional<std::string> {
          // Success without a record is an empty zone, which lets print finish with 1.
          if (code == kCmdWalkZone) return StatusOnly(kControlOk);
          return Reply(kControlOk, 1, "");
        },
        settings);
    EXPECT_EQ(Run({"add", "pc1.example.org", "3600", "A", "10.0.0.9"}), 0);
    EXPECT_EQ(out(), kShortUsage);
    EXPECT_EQ(Run({"remove", "pc1.example.org", "A"}), 0);
    EXPECT_EQ(out(), kShortUsage);
    EXPECT_EQ(Run({"nonsense"}), 0);
    EXPECT_EQ(out(), kShortUsage);
    // Reading and the gateway need no rights.
    EXPECT_EQ(Run({"print"}), 1);
    EXPECT_EQ(Run({"gateway"}), 1);
    // The explicit uint32_t makes Raw produce four bytes whatever type the constant has.
    EXPECT_EQ(Commands().back().substr(0, 4), Raw(uint32_t{kCmdRestoreGateway}));
  }
}

TEST_F(RivletTest, PrintZoneFollowsTheCursorAndFormatsEveryType) {
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // The name column is 31 characters wide, so this owner is cut to 31 letters and loses its
  // closing dot.
  const std::string long_owner = std::string(36, 'x') + ".home";  // 41 characters
  // Each block names its successor, and the 0 in the last one ends the walk. The SRV key 1 << 16 |
  // 5 is 65541 and is listed as priority 1, weight 5.
  const std::vector<std::string> records = {
      RecordBlock(0x1001, 0x1002, 1, "pc.home.lan", 3600, Address(192, 168, 1, 10)),
      RecordBlock(0x1002, 0x1003, 15, "home.lan", 300, 10, 0, "mail.home.lan"),
      RecordBlock(0x1003, 0x1004, 2, "home.lan", 300, 0, 0, "ns1.home.lan"),
      RecordBlock(0x1004, 0x1005, 5, "www.home.lan", 60, 0, 0, "pc.home.lan"),
      RecordBlock(0x1005, 0x1006, 28, "pc.home.lan", 60, 0, 0, std::string(reinterpret_cast<char*>(v6), 16)),
      RecordBlock(0x1006, 0x1007, 33, "_sip._tcp.home.lan", 60, 1 << 16 | 5, 5060, "sip.home.lan"),
      RecordBlock(0x1007, 0x1008, 16, "txt.home.lan", 60, 0, 0, "text"),  // a type without a listing form
      RecordBlock(0x1008, 0, 1, long_owner, 0, Address(10, 0, 0, 1)),
  };
  StartServer([&records](uint32_t code, const std::string& request) -> std::optional<std::string> {
    if (code != kCmdWalkZone) return StatusOnly(kControlUnknown);
    // A size word of 0 means that no cursor follows and asks for the first record. Later requests
    // have size 8 and the wanted handle behind it.
    if (Read32(request, 4) == 0) return WalkReply(records[0]);
    uint64_t cursor = Read64(request, 8);
    for (const std::string& r : records)
      if (Read64(r, 0) == cursor) return WalkReply(r);
    return StatusOnly(kControlOk);
  });
  EXPECT_EQ(Run({"print"}), 1);
  EXPECT_EQ(out(),
            "pc.home.lan.                   \t3600\tA     192.168.1.10\t\n"
            "home.lan.                      \t300\tMX    10   mail.home.lan.\t\n"
            "home.lan.                      \t300\tNS    ns1.home.lan.\t\n"
            "www.home.lan.                  \t60\tCNAME pc.home.lan.\t\n"
            "pc.home.lan.                   \t60\tAAAA  2001:db8::10.\t\n"
            "_sip._tcp.home.lan.            \t60\tSRV   1 5 5060   sip.home.lan.\t\n"
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\t0\tA     10.0.0.1\t\n");

  // One request per record: the first from the start, the others with the
  // previous record's next handle.
  std::vector<std::string> sent = Commands();
  // Eight records take eight requests. The type that is not listed still moves the cursor on, and
  // a next handle of 0 ends the walk without a further request.
  ASSERT_EQ(sent.size(), records.size());
  EXPECT_EQ(sent[0], Raw(uint32_t{20}) + Raw(uint32_t{0}));
  // For i = 1 the cursor is 0x1000 + 2 = 0x1002, the next handle of records[0].
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(sent[i], Raw(uint32_t{20}) + Raw(uint32_t{8}) + Raw(uint64_t{0x1000 + i + 1}));
}

TEST_F(RivletTest, PrintEmptyZonePrintsNothing) {
  StartServer([](uint32_t, const std::string&) { return StatusOnly(kControlOk); });
  EXPECT_EQ(Run({"print"}), 1);
  EXPECT_EQ(out(), "");
}

TEST_F(RivletTest, PrintCacheCountsDownAndSkipsExpiredEntries) {
  const uint32_t now = static_cast<uint32_t>(kNow);
  // Entries of different buckets, chained by the server through their next
  // handles; handles need not be ordered.
  const std::vector<std::string> entries = {
      RecordBlock(0x900, 0x17, 1, "a.example.com", now + 100, Address(93, 184, 216, 34)),
      RecordBlock(0x17, 0x500, 5, "old.example.com", now - 1, 0, 0, "a.example.com"),
      RecordBlock(0x500, 0x42, 12, "host.example.com", now + 5, Address(192, 0, 2, 7)),
      RecordBlock(0x42, 0x43, 15, "example.com", now, 10, 0, "mx.example.com"),
      RecordBlock(0x43, 0x44, 2, "example.com", now + 86400, 0, 0, "ns.example.com"),
      // An IPv6 PTR entry: key 0, the address as its data.
      RecordBlock(0x44, 0, 12, "host6.example.com", now + 7, 0, 0,
                  std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\x12\x34\x56\x78", 16)),
  };
  StartServer([&entries](uint32_t code, const std::string& request) -> std::optional<std::string> {
    if (code != kCmdWalkCache) return StatusOnly(kControlUnknown);
    if (Read32(request, 4) == 0) return WalkReply(entries[0]);
    for (const std::string& e : entries)
      if (Read64(e, 0) == Read64(request, 8)) return WalkReply(e);
    return StatusOnly(kControlOk);
  });
  EXPECT_EQ(Run({"print", "CACHE"}), 1);
  EXPECT_EQ(out(),
            "a.example.com.                 \t100\tA     93.184.216.34\t\n"
            "7.2.0.192.in-addr.arpa.        \t5\t\n"
            "example.com.                   \t86400\tNS    ns.example.com.\t\n"
            // The reverse name of 2001:db8::1234:5678, cut to the column.
            "8.7.6.5.4.3.2.1.0.0.0.0.0.0.0.0\t7\t\n");
  EXPECT_EQ(Commands().size(), entries.size());
}

TEST_F(RivletTest, PrintBlockListsNamesWithHits) {
  StartServer([](uint32_t code, const std::string& request) -> std::optional<std::string> {
    if (code != kCmdWalkDomainList) return StatusOnly(kControlUnknown);
    // The walk works as for records, but the payload begins with the handle and the next handle
    // comes right after it.
    if (Read32(request, 4) == 0) return BlockWalkReply(0x71, 0x72, 3, "ads.example");
    if (Read64(request, 8) == 0x72) return BlockWalkReply(0x72, 0, 0, "*tracker*.example.net");
    return StatusOnly(kControlOk);
  });
  EXPECT_EQ(Run({"print", "block"}), 1);
  // The column has the same 31 characters as in the other listings, but these names get no closing
  // dot.
  EXPECT_EQ(out(),
            "ads.example                    \t3\n"
            "*tracker*.example.net          \t0\n");
}

// Names reach the server from the wire and from files with any byte in
// them; none may reach the terminal as a control sequence or a line break.
TEST_F(RivletTest, PrintShowsControlBytesOfNamesAsEscapes) {
  const std::string hostile = "a\nb\x1b[2J\x7f\xe9\\.lan";  // newline, clear screen, DEL, 0xE9, backslash
  const std::vector<std::string> records = {
      RecordBlock(0x1, 0x2, 5, hostile, 60, 0, 0, "t\x1b]0;x\x07.lan"),
      RecordBlock(0x2, 0x3, 15, "m.lan", 60, 10, 0, "\r\tmx.lan"),
      RecordBlock(0x3, 0, 33, "s.lan", 60, 1 << 16 | 2, 3, "\x9bsip.lan"),
  };
  StartServer([&](uint32_t code, const std::string& request) -> std::optional<std::string> {
    if (code == kCmdWalkDomainList) return BlockWalkReply(0x71, 0, 1, "ads\x1b[31m\n.example");
    // For the first request the loop returns at its first element, so records[0] starts the walk.
    bool first = Read32(request, 4) == 0;
    for (const std::string& r : records)
      if (first || Read64(r, 0) == Read64(request, 8)) return WalkReply(r);
    return StatusOnly(kControlOk);
  });
  EXPECT_EQ(Run({"print"}), 1);
  // Control bytes and bytes from 0x7F up become a backslash and three decimal digits: 0x0A gives
  // 010, 0x1B gives 027 and 0x9B gives 155. A backslash is doubled so that it cannot be taken for
  // an escape. The padding counts the escaped text: the first owner takes 28 characters with its
  // dot and gets 3 spaces.
  EXPECT_EQ(out(),
            "a\\010b\\027[2J\\127\\233\\\\.lan.   \t60\tCNAME t\\027]0;x\\007.lan.\t\n"
            "m.lan.                         \t60\tMX    10   \\013\\009mx.lan.\t\n"
            "s.lan.                         \t60\tSRV   1 2 3   \\155sip.lan.\t\n");
  EXPECT_EQ(Run({"print", "block"}), 1);
  EXPECT_EQ(out(), "ads\\027[31m\\010.example        \t1\n");
}

TEST_F(RivletTest, PrintStopsAtShortRepliesAndSkipsRecordsRunningPastTheReply) {
  const std::string good = RecordBlock(0x3, 0, 1, "pc.home.lan", 60, Address(10, 0, 0, 3));
  // The owner claims 200 characters; only 20 arrived.
  std::string cut = RecordBlock(0x2, 0x3, 2, std::string(200, 'n'), 60, 0, 0, "ns1");
  // The length byte still says 200. The record is left out of the listing, but its next handle 0x3
  // lies in the part that arrived and is followed.
  cut.resize(60);
  StartServer([&](uint32_t code, const std::string& request) -> std::optional<std::string> {
    if (code == kCmdWalkZone) {
      if (Read32(request, 4) == 0) return WalkReply(cut);
      return WalkReply(good);
    }
    // The cache answers a 39-byte payload: too short for a record.
    return Reply(kControlOk, 39, RecordBlock(0x5, 0x6, 1, "x", 60).substr(0, 39));
  });
  EXPECT_EQ(Run({"print"}), 1);
  EXPECT_EQ(out(), "pc.home.lan.                   \t60\tA     10.0.0.3\t\n");
  // The short payload ends the walk although its bytes contain a next handle, and this still
  // counts as a finished listing.
  EXPECT_EQ(Run({"print", "cache"}), 1);
  EXPECT_EQ(out(), "");
}

TEST_F(RivletTest, PrintReportsAConnectionLostMidWalk) {
  StartServer([](uint32_t, const std::string& request) -> std::optional<std::string> {
    if (Read32(request, 4) == 0) return WalkReply(RecordBlock(0x1, 0x2, 1, "pc.home.lan", 60, Address(10, 0, 0, 1)));
    return std::nullopt;
  });
  // The record printed before the loss stays in the output; only the 0 in place of 1 tells that
  // the listing is incomplete.
  EXPECT_EQ(Run({"print"}), 0);
  EXPECT_EQ(out(), "pc.home.lan.                   \t60\tA     10.0.0.1\t\n");
}

TEST_F(RivletTest, GatewayCommandsIgnoreTheResult) {
  uint32_t result = 0;
  StartServer([&result](uint32_t, const std::string&) { return Reply(kControlOk, result, ""); });
  for (uint32_t r : {0u, 1u}) {
    // The lambda reads this variable by reference. It changes only between runs, when no request
    // is pending.
    result = r;
    EXPECT_EQ(Run({"gateway"}), 1);
    EXPECT_EQ(Commands().back(), Raw(uint32_t{31}) + Raw(uint32_t{0}));
    EXPECT_EQ(Run({"GATEWAY", "192.168.1.1"}), 1);
    // Same command code as without an address, but with a size of 4 and the four octets in reading
    // order.
    EXPECT_EQ(Commands().back(), Raw(uint32_t{31}) + Raw(uint32_t{4}) + Raw(Address(192, 168, 1, 1)));
    EXPECT_EQ(Run({"-gateway"}), 1);
    EXPECT_EQ(Commands().back(), Raw(uint32_t{32}) + Raw(uint32_t{0}));
    EXPECT_EQ(out(), "");
  }
  // An address that does not parse would read as 0, which removes the
  // gateway: it is refused instead.
  size_t sent = Commands().size();
  EXPECT_EQ(Run({"gateway", "192.168.1"}), 0);
  EXPECT_EQ(out(), kFullUsage);
  EXPECT_EQ(Commands().size(), sent);
}

TEST_F(RivletTest, ServerNamesAreKeptForSetdefaultOnly) {
  StartServer([](uint32_t, const std::string&) { return StatusOnly(kControlOk); });
  ASSERT_EQ(WriteSetting("Quorin", "Server", "stored-host"), 1);
  // A remote name on the command line or in the setting still lists the
  // local server.
  EXPECT_EQ(Run({"far-away", "print"}), 1);
  // The recorded request shows that print reached the test's own server in spite of far-away and
  // stored-host.
  EXPECT_EQ(Read32(Commands().back(), 0), kCmdWalkZone);

  char value[200];
  // With two names in front of the command, the later one is stored.
  EXPECT_EQ(Run({"first", "second", "setdefault"}), 1);
  ReadSetting("Quorin", "Server", "", value, sizeof value);
  EXPECT_STREQ(value, "second");

  EXPECT_EQ(Run({std::string(200, 'h'), "SetDefault"}), 1);
  ReadSetting("Quorin", "Server", "", value, sizeof value);
  // The buffer holds 199 characters and a NUL, so the cut to 127 does not come from reading the
  // value back.
  EXPECT_EQ(std::string(value), std::string(127, 'h'));

  // The stored name alone is not a server word: setdefault deletes it.
  EXPECT_EQ(Run({"setdefault"}), 1);
  // The fallback none comes back only if the setting is gone, which tells a deleted value from an
  // empty one.
  ReadSetting("Quorin", "Server", "none", value, sizeof value);
  EXPECT_STREQ(value, "none");
  EXPECT_EQ(Run({"setdefault"}), 1);  // nothing left to delete
  EXPECT_EQ(out(), "");
}

}  // namespace
