// The secondary's side of NOTIFY against a primary played by the test (SOA
// over UDP, AXFR over TCP, one port), and the "Notify" list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "server/store/zone_database.h"
#include "server/zone/notify_targets.h"
#include "server/zone/zone_transfer.h"
#include "tests/support/test_support.h"
#include "tests/support/wire_bytes.h"

namespace {

using namespace wire_bytes;
// The length field is taken from rdata itself, so a record built here cannot disagree with its own
// data; class is IN and the TTL 120.
Bytes Record(const std::string& owner, uint16_t type, const Bytes& rdata) {
  return Name(owner) + U16(type) + U16(1) + U32(120) + U16(static_cast<uint16_t>(rdata.size())) + rdata;
}
Bytes SoaRecord(uint32_t serial) {
  return Record(
      "home.lan", kTypeSOA,
      Name("ns.home.lan") + Name("admin.home.lan") + U32(serial) + U32(900) + U32(300) + U32(86400) + U32(600));
}
// A reply with the question of the given type and the records.
Bytes Reply(uint16_t id, uint16_t type, const std::vector<Bytes>& records) {
  // 0x8400 sets the reply and authoritative bits with error code 0. The answer count follows the
  // records passed in; the authority and additional counts are zero.
  Bytes m = U16(id) + U16(0x8400) + U16(1) + U16(static_cast<uint16_t>(records.size())) + U16(0) + U16(0);
  m += Name("home.lan") + U16(type) + U16(1);
  for (const Bytes& r : records) m += r;
  return m;
}

// SOA questions over UDP and AXFR over TCP on one loopback port, each
// counted; a transfer is held back while `hold` is set.
class FakePrimary {
 public:
  // UDP takes whatever port the kernel hands out and TCP must then get the same number. If another
  // socket already holds that TCP port, both are closed and a new pair is tried, up to 20 times.
  // The thread starts last because it polls both sockets.
  FakePrimary() {
    for (int attempt = 0; attempt < 20 && tcp_ < 0; attempt++) {
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t length = sizeof a;
      getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &length);
      port_ = ntohs(a.sin_port);
      int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(t, 4) == 0) {
        tcp_ = t;
      } else {
        close(t);
        close(udp_);
      }
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag goes first so that Serve leaves its poll loop or its hold loop; the sockets are
  // closed only after the join, when the thread no longer uses them.
  ~FakePrimary() {
    done_ = true;
    thread_.join();
    close(udp_);
    close(tcp_);
  }
  uint16_t port() const { return port_; }
  std::atomic<uint32_t> serial{5};
  std::atomic<bool> hold{false};
  std::atomic<int> soa_queries{0}, transfers{0};

 private:
  // One thread serves both sockets in turn, so while a transfer is held back no UDP question is
  // answered or counted. The 50 ms poll lets it notice done_, and the 20 second limit ends it even
  // when a test hangs.
  void Serve() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done_ && std::chrono::steady_clock::now() < end) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        uint8_t q[512];
        sockaddr_in from;
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 12) continue;
        soa_queries++;
        Bytes r = Reply(Get16(q), kTypeSOA, {SoaRecord(serial)});
        sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
      if (p[1].revents & POLLIN) {
        int c = accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        uint8_t q[512];
        size_t got = 0;
        // A TCP message starts with a two-byte length, and recv may return less than the whole.
        // The first condition keeps Get16 from reading the length before both of its bytes have
        // arrived.
        while (got < 2 || got < 2u + Get16(q)) {
          ssize_t n = recv(c, q + got, sizeof q - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        // Counted before the hold, so a test can wait for this number and know that the transfer
        // is under way but unanswered.
        transfers++;
        while (hold && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The address carries the serial in its last byte: serial 5 gives 10.0.0.5.
        uint8_t a[4] = {10, 0, 0, static_cast<uint8_t>(serial)};
        // The query's id sits behind the two length bytes, hence offset 2 and at least 4 bytes.
        // The SOA both opens and closes the AXFR.
        Bytes m = Reply(
            got >= 4 ? Get16(q + 2) : 0, kTypeAXFR,
            {SoaRecord(serial), Record("a.home.lan", kTypeA, Bytes(reinterpret_cast<char*>(a), 4)), SoaRecord(serial)});
        Bytes framed = U16(static_cast<uint16_t>(m.size())) + m;
        send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        close(c);
      }
    }
  }
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1);
  return a;
}

// Configuration, zone, logging, StopFlag and PrimaryPort are globals shared by the whole test
// program, so each test starts from a reset state and TearDown puts the port back to 53.
class SerialCheckSoonTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    ResetConfiguration();
    ResetZoneDatabase();
    ResetLogging();
    StopFlag = 0;
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
      config.settings.Primary = Ip("127.0.0.1");
    });
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "home.lan", "ns", "admin", 1, 900, 300, 86400, 600), 1);
  }
  void TearDown() override {
    PrimaryPort = 53;
    ResetZoneDatabase();
  }
  static uint64_t Now() { return static_cast<uint64_t>(time(nullptr)); }
};

// A flood of NOTIFYs during a transfer is one more serial check after it,
// and a check that finds a newer serial transfers.
TEST_F(SerialCheckSoonTest, NotifiesDuringATransferAreOneCheckAfterIt) {
  FakePrimary primary;
  PrimaryPort = primary.port();
  // Runs the transfer in the test's own thread, so it is finished on return; the result is the
  // number of records taken, here the single A record.
  ASSERT_EQ(ZoneTransferThread("home.lan"), 1u);  // the primary's serial is known from here
  ASSERT_EQ(primary.transfers.load(), 1);

  primary.hold = true;
  ASSERT_TRUE(StartZoneTransfer(Now()));
  // Waits up to a second for the background transfer to reach the primary; the checks asked for
  // below must fall into a running transfer.
  for (int i = 0; i < 50 && primary.transfers.load() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(primary.transfers.load(), 2);
  for (int i = 0; i < 10; i++) CheckSerialSoon(Now());
  EXPECT_EQ(primary.soa_queries.load(), 0) << "no check beside the running transfer";
  primary.hold = false;
  // The wait has to cover the follow-up check as well as the transfer, since the query count is
  // read straight after it.
  ASSERT_TRUE(WaitForZoneTransfer(10000));
  EXPECT_EQ(primary.soa_queries.load(), 1);
  EXPECT_EQ(primary.transfers.load(), 2) << "the serial did not change";

  // The zone's own serial is already 6 here, the primary's 5 plus one from the save. The new 6
  // therefore counts as newer only when compared with the serial last seen at the primary.
  primary.serial = 6;
  CheckSerialSoon(Now());
  ASSERT_TRUE(WaitForZoneTransfer(10000));
  EXPECT_EQ(primary.soa_queries.load(), 2);
  EXPECT_EQ(primary.transfers.load(), 3);
  EXPECT_EQ(Zone.Lock()->header.Serial, 7u) << "the primary's serial plus one, saved";
}

// Spaces around an item are dropped, a missing port means 53, and an IPv6 address needs brackets
// to carry a port. The empty item between two commas is neither a target nor an error.
TEST(NotifyTargets, ItemsInEveryFormAndTheBadOnesLeftOut) {
  std::vector<std::string> bad;
  std::vector<NotifyTarget> t = ParseNotifyTargets(
      " 192.0.2.7 ,192.0.2.8:5301,fd00::7,[fd00::9]:5301,[fd00::a],,bad,192.0.2.9:0,192.0.2.9:65536,"
      "[192.0.2.10]:53,0.0.0.0,[::]:53,192.0.2.7:53,fd00::7:53x,[fd00::b,192.0.2.11:",
      &bad);
  struct Want {
    const char* address;
    uint16_t port;
  };
  const Want want[] = {{"192.0.2.7", 53}, {"192.0.2.8", 5301}, {"fd00::7", 53}, {"fd00::9", 5301}, {"fd00::a", 53}};
  // Stops the test on a wrong count, as the loop below uses the same index for both lists.
  ASSERT_EQ(t.size(), std::size(want));
  for (size_t i = 0; i < t.size(); i++) {
    IpAddress a;
    ASSERT_EQ(ParseIpAddress(want[i].address, &a), 1);
    EXPECT_TRUE(SameIp(t[i].address, a)) << want[i].address;
    EXPECT_EQ(t[i].port, want[i].port) << want[i].address;
  }
  const std::vector<std::string> refused = {"bad",      "192.0.2.9:0", "192.0.2.9:65536", "[192.0.2.10]:53",
                                            "0.0.0.0",  "[::]:53",     "192.0.2.7:53",    "fd00::7:53x",
                                            "[fd00::b", "192.0.2.11:"};
  EXPECT_EQ(bad, refused);

  // Twenty valid items against the limit: those beyond kMaxNotifyTargets are reported as bad, and
  // the trailing comma adds nothing to either count.
  std::string many;
  for (int i = 1; i <= 20; i++) many += "192.0.2." + std::to_string(i) + ",";
  bad.clear();
  EXPECT_EQ(ParseNotifyTargets(many, &bad).size(), kMaxNotifyTargets);
  EXPECT_EQ(bad.size(), 20 - kMaxNotifyTargets);
  EXPECT_TRUE(ParseNotifyTargets("", nullptr).empty());
}

}  // namespace
