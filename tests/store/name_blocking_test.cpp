/*
 * Drives a block list object through files in a temporary directory: a test writes domains.blk or
 * hosts.blk, loads it, looks names up, and then checks the entries, their hit counters or the
 * files left on disk. The pattern matcher is tested on its own first, and the last fixtures go on
 * to the DNS records written for a blocked name and to the full request path. The fixtures build
 * on each other, each adding a layer to the one below. Configuration, log mode and stop flag are
 * shared by the whole process, so set-up resets the configuration and a test that raises the stop
 * flag lowers it again. Lookups raise hit counters, so the order of calls within a test matters.
 */
#include "server/store/name_blocking.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/block_entry.h"
#include "common/dns_message.h"
#include "server/engine/query_processor.h"
#include "server/store/answer_cache.h"
#include "server/store/negative_cache.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_support.h"

namespace {

using Lines = std::vector<std::string>;

// One entry as a walk read it back, with its hit counter as it stood when the entry was copied.
struct Walked {
  std::string text;
  uint32_t hits;
};

class BlockingTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The lists under test: fresh ones of the test's own.
  std::unique_ptr<BlockLists> own = std::make_unique<BlockLists>();
  // Must follow `own` whenever that is replaced, as FreshLists does. A copy of this pointer taken
  // earlier dangles after that.
  BlockLists* blocks = own.get();

  void SetUp() override {
    ResetLogging();
    ResetConfiguration();
    // An ASSERT inside the lambda returns from the lambda only, so a failed parse is reported but
    // does not end SetUp. The TTL of 60 and the two loopback addresses come back in the expected
    // answers of later tests.
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
      config.settings.Blocking = 1;
      config.block.TTL = 60;
      ASSERT_EQ(ParseIPv4("127.0.0.1", &config.block.Address), 1);
      ASSERT_EQ(ParseIPv6("::1", config.block.Address6), 1);
    });
  }
  void TearDown() override { ResetLogging(); }

  // Empty lists again, as after a restart: the next save is the first of a
  // run.
  void FreshLists() {
    own = std::make_unique<BlockLists>();
    blocks = own.get();
  }

  void Write(const char* name, const std::string& text) { WriteTextFile(dir.File(name), text); }
  std::string Read(const char* name) { return ReadTextFile(dir.File(name)); }
  bool Exists(const char* name) { return FileExists(dir.File(name)); }
  // Sets a file's modification time to `seconds` after an arbitrary epoch.
  void SetTime(const char* name, time_t seconds) {
    // The first element is the access time and the second the modification time; both get the same
    // value.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.File(name).c_str(), times, 0), 0) << name;
  }

  // A successful lookup also adds a hit to the entry that matched, so calls to Host and Domain
  // show up in the counters a later Walk returns.
  bool Host(const std::string& name) { return blocks->FindHost(name.data(), static_cast<int>(name.size())) != 0; }
  bool Domain(const std::string& name) { return blocks->FindDomain(name.data(), static_cast<int>(name.size())) != 0; }

  // Every entry of a list in walk order, checking the copied layout.
  std::vector<Walked> Walk(int list, bool hits_only = false) {
    // The walk starts with a null cursor, then passes the Next handle of each copied entry to get
    // the following one. It ends when Next is 0 or CopyEntry returns 0, as it does for an empty
    // list. The guard ends the loop if the handles ever form a circle.
    std::vector<Walked> out;
    uint8_t buffer[kBlockEntryCopySize];
    uint64_t cursor = 0;
    const uint64_t* at = nullptr;
    for (int guard = 0; guard < 100000; guard++) {
      // Filled with a non-zero byte so that the zero padding checked below must have been written
      // by CopyEntry and cannot be left over from the buffer.
      memset(buffer, 0xAA, sizeof buffer);
      size_t n = blocks->CopyEntry(list, at, hits_only, buffer, sizeof buffer);
      if (n == 0) break;
      uint64_t handle;
      BlockEntry head;
      // The copy begins with the entry's own 8-byte handle, followed by the entry itself. Using
      // memcpy avoids reading wider types from a byte buffer with no alignment guarantee.
      memcpy(&handle, buffer, 8);
      memcpy(&head, buffer + 8, sizeof head);
      const char* text = reinterpret_cast<const char*>(buffer + 8 + offsetof(BlockEntry, Text));
      size_t length = strlen(text);
      // The size is 8 bytes of handle, 12 bytes before the text, the text, and 4 zero bytes, the
      // first of which ends the string. "a.com" gives 5 + 24 = 29 bytes, with zeros at offsets 25
      // to 28.
      EXPECT_EQ(n, length + 24) << text;
      EXPECT_NE(handle, 0u);
      for (size_t i = 8 + 12 + length; i < n; i++) EXPECT_EQ(buffer[i], 0) << "padding of " << text;
      out.push_back({text, head.Hits});
      if (head.Next == 0) break;
      cursor = head.Next;
      at = &cursor;
    }
    return out;
  }
  Lines Texts(int list) {
    Lines t;
    for (const Walked& w : Walk(list)) t.push_back(w.text);
    return t;
  }
};

// The cases pin down the rules: "?" takes exactly one character, each "+" at most one, and "*"
// searches for the literal run after it. A pattern is fitted from the start of the name, and what
// is left of the name once the pattern is used up is ignored. So "a++b" matches "axxb" but not
// "axxxb".
TEST(MatchPatternTest, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"adserver.example.com", "ads*", true},
      {"mytracker.net", "*track*", true},
      {"ab.com", "a+b.com", true},
      {"axb.com", "a+b.com", true},
      {"axxb.com", "a+b.com", false},
      {"adx.com", "ad?.com", true},
      {"ad.com", "ad?.com", false},
      {"axxb", "a++b", true},
      {"axxxb", "a++b", false},
      {"a", "a+", true},     // a run at the end matches
      {"ab", "a+*b", true},  // empty literal run after "+"
      {"", "*", true},
      {"", "?", false},
      {"anything", "", true},
      {"ab", "abc", false},
      {"abc.example", "ab", true},  // only a beginning must fit
      {"xa?cz", "*a?c", true},      // "?" inside a searched run is literal
      {"abc", "*a?c", false},
      {"axxab", "*a+b", false},  // leftmost "a" only: no backtracking
      {"ads.example.com", "*.example.*", true},
      {"example.com", "*.example.*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.name, c.pattern), c.match) << c.name << " / " << c.pattern;
  }
}

// The name holds no "b", so the star pattern must fail. A matcher that retried each way of placing
// 120 letters among 255 would not finish in reasonable time. The result for the plus pattern is
// ignored; that call counts only towards the time limit.
TEST(MatchPatternTest, HostilePatternsStayFast) {
  std::string name(255, 'a');
  std::string stars;
  for (int i = 0; i < 120; i++) stars += "*a";
  std::string pluses;
  for (int i = 0; i < 60; i++) pluses += "+a+?";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; i++) {
    EXPECT_FALSE(MatchPattern(name.c_str(), (stars + "b").c_str()));
    MatchPattern(name.c_str(), (pluses + "b").c_str());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(BlockingTest, PlainDomainsBlockThemselvesAndNamesBelow) {
  Write("domains.blk", "example.com\na.example.com\nb.example.com\n");
  blocks->LoadDomainList();
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {
      {"example.com", true},
      {"mail.example.com", true},
      // Siblings of the name sort between it and its parent.
      {"x.mail.example.com", true},
      {"z.b.example.com", true},
      {"badexample.com", false},
      {"example.org", false},
      {"com", false},
      {"", false},
  };
  // The entry must equal the name or be a suffix of it that starts after a dot. "mail.example.com"
  // therefore has to get past its neighbour b.example.com to the parent, while "badexample.com"
  // shares the text but not the label boundary.
  for (const Case& c : cases) EXPECT_EQ(Domain(c.name), c.blocked) << c.name;
  EXPECT_FALSE(Host("example.com")) << "the hosts list is separate";
}

TEST_F(BlockingTest, TheMostSpecificEntryCountsTheHit) {
  Write("domains.blk", "example.com mail.example.com\n");
  blocks->LoadDomainList();
  EXPECT_TRUE(Domain("mail.example.com"));
  EXPECT_TRUE(Domain("x.mail.example.com"));
  EXPECT_TRUE(Domain("www.example.com"));
  std::vector<Walked> w = Walk(2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "example.com");
  EXPECT_EQ(w[0].hits, 1u);
  EXPECT_EQ(w[1].hits, 2u);
}

// example.com stands in the file twice and is listed once. Patterns are not sorted: they follow
// the plain names in the order they were read.
TEST_F(BlockingTest, DomainListReadsInReversedTextOrderThenPatterns) {
  Write("domains.blk",
        "mail.example.com *track* example.com\n"
        "badexample.com ads* example.org\n"
        "a.example.com \xC3\xA9.com example.com\n");
  blocks->LoadDomainList();
  // Compared from the end as signed bytes: "g" < "m", a byte above 0x7F
  // before ASCII, a suffix before the longer name, "." before letters.
  EXPECT_EQ(Texts(2), (Lines{"example.org", "\xC3\xA9.com", "example.com", "a.example.com", "mail.example.com",
                             "badexample.com", "*track*", "ads*"}));
}

TEST_F(BlockingTest, DomainFileTokens) {
  // The run of 1100 letters is no usable name and makes the line over 1100 characters long. The
  // name before it is kept, the rest is dropped up to the line break, and after.com on the next
  // line must still be found.
  std::string long_line = "cut.com " + std::string(1100, 'b') + " lost.com\n";
  Write("domains.blk",
        "*.example.com\n"
        "127.0.0.1 ads.one.com ads.two.com # tail.com\n"
        "# comment.com\n"
        "::1 v6.example\r\n"
        "Upper.Example.COM.\n"
        "*.*.Twice.com.. 1.2.3.4. *.#hidden\n"
        "\t ads*\tad?.com ad?.org ad*\nadx?.org *.\n" +
            std::string(300, 'x') + ".com\n" + long_line + "after.com\n");
  blocks->LoadDomainList();
  // Address words are skipped, "#" ends a line, and names lose leading "*." pairs and trailing
  // dots and are lower-cased, so "*.*.Twice.com.." is stored as twice.com. A new pattern is
  // checked against those already present, not the reverse, which is why ad?.com and ad?.org stay
  // although ad* comes after them.
  EXPECT_EQ(Texts(2), (Lines{"v6.example", "twice.com", "example.com", "upper.example.com", "ads.one.com",
                             "ads.two.com", "after.com", "cut.com", "ads*", "ad?.com", "ad?.org", "ad*"}));
  // Not there: the address "1.2.3.4." and "#hidden" (they would not read
  // back as entries), adx?.org (ad* covers it), the 304-character name.
  // "*.example.com" is the plain entry example.com.
  EXPECT_TRUE(Domain("www.example.com"));
  EXPECT_FALSE(Domain("lost.com")) << "the tail of a long line is not a line of its own";
}

TEST_F(BlockingTest, PatternsComeAfterThePlainRun) {
  Write("domains.blk", "example.com\nads*\n*track*\n");
  blocks->LoadDomainList();
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {{"adserver.net", true}, {"mytracker.org", true}, {"bads.net", false}};
  for (const Case& c : cases) EXPECT_EQ(Domain(c.name), c.blocked) << c.name;
  // The plain entry comes first, so index 1 is "ads*", hit by adserver.net, and index 2 is
  // "*track*", hit by mytracker.org. "bads.net" matches neither, because "ads*" has to fit from
  // the first character.
  std::vector<Walked> w = Walk(2);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].hits, 1u);
  EXPECT_EQ(w[2].hits, 1u);
}

TEST_F(BlockingTest, HostsFileLines) {
  Write("hosts.blk",
        "# a hosts list\n"
        "0.0.0.0 ads.example.com other.example.com\n"
        "   \n"
        "  # indented comment\n"
        "127.0.0.1\n"
        "127.0.0.1   \n"
        "127.0.0.1 # nothing\n"
        "::1\tv6host.com\r\n"
        "\tPlain.Example.NET.\r\n"
        "star*.example\n"
        "fe80::1%lo0 scoped.example\n");
  blocks->LoadHostsList();
  // A line that holds nothing but an address yields the address itself as a name; the three such
  // lines give one entry. "star*.example" is stored as ordinary text, so its star stands only for
  // itself.
  EXPECT_EQ(Texts(kHostsBlockList), (Lines{"127.0.0.1", "star*.example", "scoped.example", "ads.example.com",
                                           "v6host.com", "plain.example.net"}));
  EXPECT_TRUE(Host("x.ads.example.com"));
  EXPECT_FALSE(Host("other.example.com")) << "only the first name of a line";
  EXPECT_FALSE(Host("starx.example")) << "no wildcards in hosts.blk";
  EXPECT_FALSE(Domain("ads.example.com"));
}

TEST_F(BlockingTest, UnsortedHostsFileGetsASortedCopyThatTheNextLoadReads) {
  Write("hosts.blk", "b.com\na.com\nc.org\na.com\nb.com\n");
  // A time far in the past makes the master file older than the sorted copy the load is about to
  // write. The loader would otherwise have no reason to prefer the copy later in this test.
  SetTime("hosts.blk", 1000000);
  blocks->LoadHostsList();
  // Sorted from the end of the text and without the duplicates: c.org leads because "g" comes
  // before "m".
  EXPECT_EQ(Read("hosts-s.blk"), "c.org\na.com\nb.com\n");
  EXPECT_FALSE(Exists("hosts-s.tmp"));

  // A removal is recorded in the copy, and the copy is what loads next.
  std::vector<Walked> before = Walk(kHostsBlockList);
  ASSERT_EQ(before.size(), 3u);
  uint8_t buffer[kBlockEntryCopySize];
  // A null cursor copies the first entry, which here is c.org, and the first 8 bytes of the copy
  // are the handle that RemoveEntry takes.
  ASSERT_GT(blocks->CopyEntry(kHostsBlockList, nullptr, false, buffer, sizeof buffer), 0u);
  uint64_t first;
  memcpy(&first, buffer, 8);
  EXPECT_EQ(blocks->RemoveEntry(2, first), 0) << "a hosts handle is not in the domain list";
  EXPECT_NE(blocks->RemoveEntry(kHostsBlockList, first), 0);
  EXPECT_EQ(blocks->RemoveEntry(kHostsBlockList, first), 0);
  // Removing a hosts entry rewrites the copy at once, with no separate save call as the domain
  // list needs.
  EXPECT_EQ(Read("hosts-s.blk"), "a.com\nb.com\n");
  // With new lists, the absence of c.org can only come from the copy on disk, since hosts.blk
  // still names it.
  FreshLists();
  blocks->LoadHostsList();
  EXPECT_FALSE(Host("c.org"));
  EXPECT_TRUE(Host("a.com"));

  // A newer master file wins again.
  Write("hosts.blk", "b.com\na.com\nc.org\n");
  blocks->LoadHostsList();
  EXPECT_TRUE(Host("c.org"));
}

TEST_F(BlockingTest, SortedHostsFileWritesNoCopyAndEmptiedListStaysEmpty) {
  Write("hosts.blk", "only.com\n");
  SetTime("hosts.blk", 1000000);
  blocks->LoadHostsList();
  EXPECT_FALSE(Exists("hosts-s.blk"));
  ASSERT_TRUE(Host("only.com"));
  uint8_t buffer[kBlockEntryCopySize];
  ASSERT_GT(blocks->CopyEntry(kHostsBlockList, nullptr, false, buffer, sizeof buffer), 0u);
  uint64_t handle;
  memcpy(&handle, buffer, 8);
  EXPECT_NE(blocks->RemoveEntry(kHostsBlockList, handle), 0);
  // An empty copy still has to exist. It is newer than the master, so the next load takes the
  // empty list from it instead of bringing only.com back from hosts.blk.
  EXPECT_EQ(Read("hosts-s.blk"), "") << "the last removal is recorded too";
  blocks->LoadHostsList();
  EXPECT_FALSE(Host("only.com"));
}

TEST_F(BlockingTest, NoMasterHostsFileMeansNoHostsList) {
  Write("hosts-s.blk", "stale.com\n");
  blocks->LoadHostsList();
  EXPECT_FALSE(Host("stale.com"));
}

TEST_F(BlockingTest, HostsLoaderThreadPublishesAndGivesUpOnStop) {
  Write("hosts.blk", "late.com\n");
  blocks->StartHostsLoader();
  // The list is loaded on another thread, so the lookup has to wait for the join.
  blocks->JoinHostsLoader();
  EXPECT_TRUE(Host("late.com"));

  FreshLists();
  // The flag is global to the process. It must go back to 0 after this load, or loads in later
  // tests would give up as well.
  StopFlag.store(1);
  blocks->LoadHostsList();
  StopFlag.store(0);
  EXPECT_FALSE(Host("late.com"));
}

// Reloads, removals (each rewriting hosts-s.blk from the shared names) and
// lookups at once: a writer must never read names a reload has freed.
TEST_F(BlockingTest, HostsReloadsRemovalsAndLookupsTogether) {
  std::string text;
  // 7919 and 20000 have no common factor, so each number below 20000 comes up exactly once, but
  // out of order: 0, 7919, 15838, 3757 and so on. The unsorted file makes the load write a sorted
  // copy.
  for (int i = 0; i < 20000; i++) text += "n" + std::to_string(i * 7919 % 20000) + ".example\n";
  Write("hosts.blk", text);
  SetTime("hosts.blk", 1000000);
  blocks->LoadHostsList();
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    while (!stop) blocks->LoadHostsList();
  });
  std::thread remover([&] {
    uint8_t buffer[kBlockEntryCopySize];
    while (!stop) {
      uint64_t handle;
      if (blocks->CopyEntry(kHostsBlockList, nullptr, false, buffer, sizeof buffer) == 0) continue;
      memcpy(&handle, buffer, 8);
      // A reload may replace the list between the copy and this call, so the handle may no longer
      // be found. The result is ignored for that reason.
      blocks->RemoveEntry(kHostsBlockList, handle);
    }
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  long found = 0;
  while (std::chrono::steady_clock::now() < until) found += Host("x.n12345.example");
  stop = true;
  loader.join();
  remover.join();
  EXPECT_GT(found, 0);
  std::string copy = Read("hosts-s.blk");
  // An empty copy is accepted; one with content must end in a line break, so a last line cut short
  // would be noticed.
  EXPECT_EQ(copy.empty() ? '\n' : copy.back(), '\n');
}

TEST_F(BlockingTest, HostsWalkWithHitsOnly) {
  Write("hosts.blk", "a.com\nb.com\nc.com\nd.com\n");
  blocks->LoadHostsList();
  EXPECT_TRUE(Host("b.com"));
  EXPECT_TRUE(Host("x.d.com"));
  EXPECT_TRUE(Host("d.com"));
  // Entries without hits are passed over, so a.com and c.com are missing. d.com has 2 hits, one of
  // them from the name below it.
  std::vector<Walked> w = Walk(kHostsBlockList, true);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "b.com");
  EXPECT_EQ(w[0].hits, 1u);
  EXPECT_EQ(w[1].text, "d.com");
  EXPECT_EQ(w[1].hits, 2u);
  uint64_t unknown = 12345;
  uint8_t buffer[kBlockEntryCopySize];
  // A handle that is not in the list ends the walk; it does not start again from the first entry.
  EXPECT_EQ(blocks->CopyEntry(kHostsBlockList, &unknown, false, buffer, sizeof buffer), 0u);
  // The first entry, a.com, needs 29 bytes, so with 20 nothing is returned, not a shortened entry.
  EXPECT_EQ(blocks->CopyEntry(kHostsBlockList, nullptr, false, buffer, 20), 0u) << "too small";
}

TEST_F(BlockingTest, AddDomainEntry) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"Example.COM.", 1},
      {"example.com", 0},
      {"*.example.com", 0},      // the same plain entry
      {"*.*.example.com..", 0},  // still the same: stored texts read back as themselves
      {"mail.example.com", 1},   // covered by its parent, still added
      {"ad*.com", 1},
      {"ad?.com", 0},  // ad*.com already matches it
      {"ad?.org", 1},
      {"ad*.com", 1},  // only "?" patterns are checked for cover
      {"", 0},
      {".", 0},
      {"two words", 0},
      {"line\nbreak", 0},
      {"#comment.com", 0},
      {"*.#comment.com", 0},
      {"192.0.2.1.", 0},
      {"192.0.2.1", 0},
  };
  // The cases share one list and build on each other, so their order matters: "ad?.com" is refused
  // only because "ad*.com" went in before it.
  for (const Case& c : cases) EXPECT_EQ(blocks->AddDomainEntry(c.text), c.result) << c.text;
  // 255 characters is the longest text accepted. That entry is listed first below because its last
  // letter, "a", sorts before "m".
  EXPECT_EQ(blocks->AddDomainEntry(std::string(256, 'a').c_str()), 0);
  EXPECT_EQ(blocks->AddDomainEntry(std::string(255, 'a').c_str()), 1);
  EXPECT_EQ(Texts(2),
            (Lines{std::string(255, 'a'), "example.com", "mail.example.com", "ad*.com", "ad?.org", "ad*.com"}));
}

TEST_F(BlockingTest, RemovingEntries) {
  Write("domains.blk", "example.com example.net ads*\n");
  blocks->LoadDomainList();
  EXPECT_EQ(blocks->RemoveBlockedDomain("EXAMPLE.NET"), 0) << "not lower-cased";
  // Removal finds its entry the way a lookup does and deletes whatever blocks the name. Asking for
  // mail.example.com thus deletes example.com and unblocks the other names below it too.
  EXPECT_NE(blocks->RemoveBlockedDomain("mail.example.com."), 0) << "removes the parent";
  EXPECT_FALSE(Domain("example.com"));
  EXPECT_NE(blocks->RemoveBlockedDomain("adserver.org"), 0) << "removes the pattern";
  EXPECT_EQ(blocks->RemoveBlockedDomain("adserver.org"), 0);
  EXPECT_EQ(Texts(2), Lines{"example.net"});
  EXPECT_EQ(blocks->RemoveEntry(2, 0), 0);
  EXPECT_EQ(blocks->RemoveEntry(2, 999999999), 0);
  uint8_t buffer[kBlockEntryCopySize];
  // example.net is the one entry left at this point, so the handle copied here is its handle.
  ASSERT_GT(blocks->CopyEntry(2, nullptr, false, buffer, sizeof buffer), 0u);
  uint64_t handle;
  memcpy(&handle, buffer, 8);
  EXPECT_EQ(blocks->RemoveEntry(kHostsBlockList, handle), 0);
  EXPECT_NE(blocks->RemoveEntry(7, handle), 0) << "any selector but 3 is the domain list";
  EXPECT_TRUE(Texts(2).empty());
}

TEST_F(BlockingTest, SaveDomainListKeepsTheFirstFileAsOld) {
  Write("domains.blk", "old.com\n");
  blocks->LoadDomainList();
  // The result is 1 when a file was written, 0 when no change was waiting and -1 when saving
  // failed.
  EXPECT_EQ(blocks->SaveDomainList(), 0) << "nothing changed";
  EXPECT_FALSE(Exists("domains.old"));

  ASSERT_EQ(blocks->AddDomainEntry("new.com"), 1);
  ASSERT_EQ(blocks->AddDomainEntry("ads*"), 1);
  EXPECT_EQ(blocks->SaveDomainList(), 1);
  EXPECT_EQ(Read("domains.blk"), "old.com\nnew.com\nads*\n");
  EXPECT_EQ(Read("domains.old"), "old.com\n");
  EXPECT_FALSE(Exists("domains.tmp"));
  EXPECT_EQ(blocks->SaveDomainList(), 0);

  ASSERT_NE(blocks->RemoveBlockedDomain("new.com"), 0);
  // This second save replaces domains.blk, but domains.old still holds what was there before the
  // first save.
  EXPECT_EQ(blocks->SaveDomainList(), 1);
  EXPECT_EQ(Read("domains.blk"), "old.com\nads*\n");
  EXPECT_EQ(Read("domains.old"), "old.com\n") << "later saves keep the run's first file";

  // What was written reads back as the same list.
  std::vector<std::string> saved = Texts(2);
  blocks->LoadDomainList();
  EXPECT_EQ(Texts(2), saved);
}

TEST_F(BlockingTest, FailedSaveKeepsFilesAndChanges) {
  Write("domains.blk", "old.com\n");
  blocks->LoadDomainList();
  ASSERT_EQ(blocks->AddDomainEntry("new.com"), 1);
  std::string good = Config().paths.Directory;
  EditConfig([&](ServerConfig& config) {
    // The subdirectory does not exist, so the save cannot create its file. It must leave the
    // change marked as unsaved, or the retry below would return 0 and new.com would be lost at the
    // next load.
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/missing/", dir.path().c_str());
  });
  EXPECT_EQ(blocks->SaveDomainList(), -1);
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", good.c_str());
  });
  EXPECT_EQ(Read("domains.blk"), "old.com\n");
  EXPECT_EQ(blocks->SaveDomainList(), 1) << "the change is still pending";
  EXPECT_EQ(Read("domains.blk"), "old.com\nnew.com\n");
}

// A save killed at any moment leaves a domains.blk that loads whole: the
// old list or the new one.
TEST_F(BlockingTest, KilledSavesNeverLoseTheList) {
  Write("domains.blk", "base.com\n");
  // A fixed seed repeats the same delays in each run, though where in a save the kill lands still
  // depends on scheduling.
  std::mt19937 random(20261216);
  size_t last = 1;
  for (int round = 0; round < 60; round++) {
    // Output still buffered at the fork would be copied into the child and could then be printed
    // twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child starts with new lists, so its first save is again the first of a run, which
      // also has to keep domains.old.
      FreshLists();
      blocks->LoadDomainList();
      // The loop has no exit: the child ends by SIGKILL and never returns into the test framework.
      // The round number in the names keeps them distinct from those of earlier rounds.
      for (int k = 0;; k++) {
        std::string name = "r" + std::to_string(round) + "n" + std::to_string(k) + ".com";
        blocks->AddDomainEntry(name.c_str());
        blocks->SaveDomainList();
      }
    }
    // Waits between 0 and 20 ms, so the kill may come before the first save, in the middle of one
    // or between two.
    usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
    kill(child, SIGKILL);
    int status;
    // The child must be gone before the files are read, or it could still be changing them.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(Exists("domains.blk")) << "round " << round;
    std::string text = Read("domains.blk");
    ASSERT_FALSE(text.empty()) << "round " << round;
    ASSERT_EQ(text.back(), '\n') << "round " << round;
    FreshLists();
    blocks->LoadDomainList();
    std::vector<std::string> entries = Texts(2);
    EXPECT_TRUE(Domain("base.com")) << "round " << round;
    // A child loads the list the last round left and only adds to it, so the count can stay the
    // same but not fall. It starts at 1 for base.com.
    EXPECT_GE(entries.size(), last) << "round " << round;
    last = entries.size();
  }
  EXPECT_GT(last, 1u) << "no save finished in any round";
}

TEST_F(BlockingTest, BlockingOffBlocksNothing) {
  Write("domains.blk", "example.com\n");
  Write("hosts.blk", "ads.example.net\n");
  blocks->LoadDomainList();
  blocks->LoadHostsList();
  EditConfig([&](ServerConfig& config) { config.settings.Blocking = 0; });
  uint8_t buffer[512];
  uint8_t* pos = buffer;
  uint32_t count = 0;
  for (const char* name : {"example.com", "ads.example.net"}) {
    for (uint16_t type : {kTypeA, kTypeAAAA}) {
      EXPECT_EQ(blocks->WriteBlockedAnswer(type, name, static_cast<int>(strlen(name)), &pos, buffer + 512, &count), 0);
    }
  }
  // With blocking off, neither the write position nor the record count may move, for both names
  // and both record types.
  EXPECT_EQ(pos, buffer);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Walk(2)[0].hits, 0u) << "no lookup happened";
}

class BlockedAnswerTest : public BlockingTest {
 protected:
  // A reply to a question for the name with the blocked answer behind it.
  ParsedReply Answer(uint16_t type, const std::string& name, int* result) {
    // The query supplies the header and the question. Setting the top bit of the third byte turns
    // it into a response, and the record is written directly after the question.
    std::vector<uint8_t> m = BuildQuery(name, type);
    m[2] |= 0x80;
    size_t question_end = m.size();
    // Resized before the pointer is taken, because growing the vector may move its storage.
    m.resize(600);
    uint8_t* pos = m.data() + question_end;
    uint32_t count = 0;
    *result =
        blocks->WriteBlockedAnswer(type, name.data(), static_cast<int>(name.size()), &pos, m.data() + m.size(), &count);
    // WriteBlockedAnswer moves the position and raises the count but is not given the header, so
    // the caller stores the count there for the parser.
    Put16(m.data() + kOffsetAnCount, static_cast<uint16_t>(count));
    return ParseReply(m.data(), static_cast<size_t>(pos - m.data()));
  }
};

TEST_F(BlockedAnswerTest, RecordsCarryTheBlockAddressesAndTtl) {
  Write("domains.blk", "example.com\n");
  Write("hosts.blk", "tracker.net\n");
  blocks->LoadDomainList();
  blocks->LoadHostsList();
  // Changed after the lists are loaded, which shows that addresses and TTL are taken from the
  // configuration when the answer is written and are not fixed at load time.
  EditConfig([&](ServerConfig& config) {
    ASSERT_EQ(ParseIPv4("192.0.2.7", &config.block.Address), 1);
    ASSERT_EQ(ParseIPv6("2001:db8::7", config.block.Address6), 1);
    config.block.TTL = 300;
  });
  struct Case {
    uint16_t type;
    const char* name;
    int result;
    Lines answer;
  } cases[] = {
      {kTypeA, "ads.example.com", 1, {"ads.example.com. 300 IN A 192.0.2.7"}},
      {kTypeAAAA, "tracker.net", 1, {"tracker.net. 300 IN AAAA 2001:db8::7"}},
      {kTypeA, "example.org", 0, {}},
      {kTypeMX, "example.com", 0, {}},
  };
  for (const Case& c : cases) {
    int result = -1;
    ParsedReply r = Answer(c.type, c.name, &result);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(r.answer, c.answer) << c.name;
  }
}

TEST_F(BlockedAnswerTest, DefaultAddressesAndLogLine) {
  Write("hosts.blk", "tracker.net\n");
  blocks->LoadHostsList();
  LogMode.store(2);
  testing::internal::CaptureStdout();
  OpenLog(dir.path().c_str());
  int result;
  ParsedReply a = Answer(kTypeA, "tracker.net", &result);
  ParsedReply aaaa = Answer(kTypeAAAA, "tracker.net", &result);
  // Flushed before the capture ends, so that lines still held by the logger are part of the
  // captured text.
  FlushLog();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.answer, Lines{"tracker.net. 60 IN A 127.0.0.1"});
  EXPECT_EQ(aaaa.answer, Lines{"tracker.net. 60 IN AAAA ::1"});
  EXPECT_NE(log.find(" tracker.net 60 IN A blocked\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" tracker.net 60 IN AAAA blocked\n"), std::string::npos) << log;
}

TEST_F(BlockedAnswerTest, RecordMustEndBeforeTheLimit) {
  Write("hosts.blk", "ab.net\n");
  blocks->LoadHostsList();
  // The name "ab.net" takes 8 bytes on the wire: two length bytes, five letters and the closing
  // zero. Type, class, TTL and data length add 10 and the IPv4 address 4, 22 in all.
  const size_t record = 6 + 2 + 10 + 4;
  uint8_t buffer[64];
  for (size_t room : {record, record + 1}) {
    uint8_t* pos = buffer;
    uint32_t count = 0;
    // The result is 1 in both cases, as the name is blocked whether or not its record fits. With
    // 22 bytes of room nothing is written; with 23 the record is, so it must end strictly before
    // the limit.
    EXPECT_EQ(blocks->WriteBlockedAnswer(kTypeA, "ab.net", 6, &pos, buffer + room, &count), 1);
    bool written = room > record;
    EXPECT_EQ(pos - buffer, written ? static_cast<long>(record) : 0) << room;
    EXPECT_EQ(count, written ? 1u : 0u) << room;
  }
}

// Through the query path: outside names that are blocked are answered here
// instead of being forwarded.
class BlockedQueryTest : public BlockingTest {
 protected:
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
  ServerStatistics statistics{};
  GuardedZone guarded;
  // Held by the test's thread throughout; the lock is recursive, so the
  // code under test takes it again.
  LockedZone locked = guarded.Lock();
  ZoneDatabase& zone = *locked;
  AnswerCache cache;
  NegativeCache negative;
  // Declared after the objects it points to. It takes the value of `blocks` when the fixture is
  // constructed, so a test here that called FreshLists would leave it pointing at the deleted
  // lists.
  EngineState state{&guarded, &cache, &negative, blocks, &statistics};
  uint8_t storage[2 + 1500];
  uint8_t* const reply = storage + 2;
  std::vector<uint8_t> request = std::vector<uint8_t>(65536);

  void SetUp() override {
    // Has to come first: it resets the configuration and would wipe out the DNS server set below.
    BlockingTest::SetUp();
    ClearZone(zone);
    EditConfig([&](ServerConfig& config) {
      config.settings.DnsCount = 1;
      ASSERT_EQ(ParseIPv4("127.0.0.53", &config.settings.DnsAddr[0]), 1);
    });
    // The zone is home.lan, which makes example.com an outside name. With one DNS server
    // configured, such names are forwarded unless they are blocked.
    ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
    Write("domains.blk", "example.com\n");
    blocks->LoadDomainList();
  }
  void TearDown() override {
    ClearZone(zone);
    BlockingTest::TearDown();
  }

  int Run(const std::vector<uint8_t>& message, ParsedReply* parsed) {
    std::copy(message.begin(), message.end(), request.begin());
    IpAddress client = IpFromIPv4(htonl(INADDR_LOOPBACK));
    RequestInfo info{client, Transport::kUdp, CheckRights(client)};
    RequestOutcome outcome =
        ProcessRequest(state, info, reply, 1500, nullptr, request.data(), static_cast<int>(message.size()));
    // The alias buffer belongs to the caller once the request is processed; free accepts null when
    // there is none.
    free(outcome.alias.data);
    // `parsed` is left as it was when no reply was made, so callers must check for a positive
    // result first.
    if (outcome.action == RequestAction::kReply) *parsed = ParseReply(reply, static_cast<size_t>(outcome.length));
    // The reply length, 0 for none, minus the length of a forward.
    return outcome.action == RequestAction::kForward ? -outcome.length : outcome.length;
  }
};

TEST_F(BlockedQueryTest, CnameQuestionForABlockedNameGetsTheBlockAddress) {
  ParsedReply r;
  // The question asks for a CNAME, and the one below for ANY, yet both get an A record with the
  // block address.
  ASSERT_GT(Run(BuildQuery("ads.example.com", kTypeCNAME), &r), 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.rcode, kRcodeNoError);
  EXPECT_EQ(r.answer, Lines{"ads.example.com. 60 IN A 127.0.0.1"});

  ASSERT_GT(Run(BuildQuery("x.ads.example.com", kTypeANY), &r), 0);
  EXPECT_EQ(r.answer, Lines{"x.ads.example.com. 60 IN A 127.0.0.1"});

  EditConfig([&](ServerConfig& config) { config.settings.Blocking = 0; });
  std::vector<uint8_t> query = BuildQuery("ads.example.com", kTypeCNAME);
  // The negative value means a forward, and its size shows that the length to send on is that of
  // the query.
  EXPECT_EQ(Run(query, &r), -static_cast<int>(query.size())) << "forwarded";
}

}  // namespace
