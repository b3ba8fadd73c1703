#include "platform/resolver_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using Words = std::vector<std::string>;

// Text of kMaxResolverLine characters: head, then blanks, then tail.
std::string FullLine(const std::string& head, const std::string& tail) {
  // The last character of tail is the last one kept, so whatever a case appends lies behind the
  // cut. head and tail together must fit in kMaxResolverLine, since the unsigned subtraction would
  // wrap otherwise.
  return head + std::string(kMaxResolverLine - head.size() - tail.size(), ' ') + tail;
}
// A comment line whose tail, behind the cut, would be an entry of its own.
std::string CommentWithTail(const std::string& tail) {
  // The "#" takes one place and the filler the rest, so tail starts at the first character behind
  // the cut. A reader that took the remainder for a new line would find a valid entry there.
  return "#" + std::string(kMaxResolverLine - 1, 'c') + tail + "\n";
}

TEST(ResolvConfTest, KeywordsAndTheirWords) {
  struct Case {
    const char* title;
    std::string text;
    std::string domain;
    std::string search;
    Words nameservers;
  };
  // One character over the accepted 255. Such a word does not count as the first one, so the later
  // "domain ok.example" still wins.
  const std::string long_domain(256, 'd');
  const Case cases[] = {
      {"empty file", "", "", "", {}},
      {"comments, blank lines, tabs, CRLF and a last line without newline",
       "# domain hash.example\n; domain semi.example\n\n \t\r\n"
       "domain\thome.lan\t# trailing\r\n"
       "search\t\ta.example b.example\r\n"
       "nameserver\t192.0.2.1\r\n"
       "nameserver 192.0.2.2",
       "home.lan",
       "a.example",
       {"192.0.2.1", "192.0.2.2"}},
      {"indented, glued or empty keywords do not count",
       " domain indented.example\n"
       "domainx glued.example\n"
       "domain\n"
       "domain \t\r\n"
       "nameserver\n"
       " nameserver 192.0.2.9\n"
       "nameservers 192.0.2.8\n"
       "Nameserver 192.0.2.7\n",
       "",
       "",
       {}},
      {"the first word of the first line with one wins; later lines stay unread for it",
       "domain first.example second.example\ndomain other.example\n"
       "search s1.example\nsearch s2.example\n",
       "first.example",
       "s1.example",
       {}},
      {"a domain word over 255 characters is passed over",
       "domain " + long_domain + "\nsearch " + long_domain + "\ndomain ok.example\n",
       "ok.example",
       "",
       {}},
      {"every nameserver word, unchecked and in order, beyond any maximum",
       "nameserver 192.0.2.1\nnameserver 127.0.0.1\nnameserver 0.0.0.0\nnameserver ::1\n"
       "nameserver 192.0.2.300\nnameserver 192.0.2.5 192.0.2.6\nnameserver 192.0.2.7\n",
       "",
       "",
       {"192.0.2.1", "127.0.0.1", "0.0.0.0", "::1", "192.0.2.300", "192.0.2.5", "192.0.2.7"}},
      {"the tails of over-long lines are not lines",
       CommentWithTail("nameserver 1.2.3.4") + CommentWithTail("domain x") + CommentWithTail("search y") +
           "nameserver 192.0.2.3\n",
       "",
       "",
       {"192.0.2.3"}},
      {"a word the cut runs through is not taken short",
       FullLine("nameserver", "192.0.2.12") + "3\n" + FullLine("domain", "cut.examp") + "le\n" +
           FullLine("search", "cut.examp") + "le\n",
       "",
       "",
       {}},
      {"a line of exactly the kept length is whole",
       FullLine("nameserver", "192.0.2.12") + "\n" + FullLine("domain", "full.example") + "\n",
       "full.example",
       "",
       {"192.0.2.12"}},
  };
  TempDir dir;
  const std::string path = dir.File("resolv.conf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    WriteTextFile(path, c.text);
    // A fresh object for each case, so no value can carry over from the one before.
    ResolvConf conf;
    ASSERT_TRUE(ReadResolvConf(path, &conf));
    EXPECT_EQ(conf.domain, c.domain);
    EXPECT_EQ(conf.search, c.search);
    EXPECT_EQ(conf.nameservers, c.nameservers);
  }
}

// A file of endless nameserver lines keeps the first kMaxNameserverWords
// and still reads the lines after them.
TEST(ResolvConfTest, NameserverWordsAreBounded) {
  std::string text;
  // The remainder keeps the last part between 0 and 249, so each line holds a well-formed address.
  for (int i = 0; i < 1000; i++) text += "nameserver 192.0.2." + std::to_string(i % 250) + "\n";
  text += "domain late.example\n";
  FILE* file = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(file, nullptr);
  ResolvConf conf = ParseResolvConf(file);
  fclose(file);
  ASSERT_EQ(conf.nameservers.size(), kMaxNameserverWords);
  EXPECT_EQ(conf.nameservers.front(), "192.0.2.0");
  EXPECT_EQ(conf.domain, "late.example");
}

TEST(ResolvConfTest, DomainBeatsSearchWhereverItStands) {
  struct Case {
    std::string text;
    std::string domain;
  };
  // A "domain" line without a word does not count, so in the third case the first word of search
  // steps in.
  const Case cases[] = {
      {"search s.example\ndomain d.example\n", "d.example"},
      {"domain d.example\nsearch s.example\n", "d.example"},
      {"domain\nsearch s.example t.example\n", "s.example"},
      {"nameserver 192.0.2.1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // fmemopen takes a non-const pointer, but a stream opened with "r" only reads, so the const
    // text stays unchanged.
    FILE* file = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
    ASSERT_NE(file, nullptr);
    ResolvConf conf = ParseResolvConf(file);
    fclose(file);
    EXPECT_EQ(ResolvDomain(conf), c.domain);
  }
}

TEST(ResolverFilesTest, MissingFilesReadAsNothing) {
  TempDir dir;
  ResolvConf conf;
  // Filled beforehand to show that a failed read empties the result. A caller that reuses its
  // ResolvConf must not go on with the servers of an earlier read.
  conf.domain = "stale.example";
  conf.nameservers = {"192.0.2.1"};
  EXPECT_FALSE(ReadResolvConf(dir.File("none"), &conf));
  EXPECT_EQ(conf.domain, "");
  EXPECT_TRUE(conf.nameservers.empty());
  int calls = 0;
  EXPECT_FALSE(ReadHostsFile(dir.File("none"), [&](const HostsLine&) { return ++calls > 0; }));
  EXPECT_EQ(calls, 0);
}

TEST(ResolverFilesTest, PathsComeFromTheEnvironment) {
  {
    ScopedEnv resolv("VELTRIN_RESOLV_CONF", "/x/resolv");
    ScopedEnv hosts("VELTRIN_HOSTS", "/x/hosts");
    EXPECT_EQ(ResolvConfPath(), "/x/resolv");
    EXPECT_EQ(HostsFilePath(), "/x/hosts");
  }
  // An empty variable counts like an unset one and gives the system path. The block above ends the
  // first pair of overrides before these begin.
  ScopedEnv resolv("VELTRIN_RESOLV_CONF", "");
  ScopedEnv hosts("VELTRIN_HOSTS", "");
  EXPECT_EQ(ResolvConfPath(), "/etc/resolv.conf");
  EXPECT_EQ(HostsFilePath(), "/etc/hosts");
}

// "address name... [cut]" for each line handed out.
std::vector<std::string> HostsLines(const std::string& path) {
  std::vector<std::string> out;
  // Flattens each line into one string, so a case can compare the whole file with a single ==.
  // Returning true asks for the next line.
  EXPECT_TRUE(ReadHostsFile(path, [&](const HostsLine& line) {
    std::string text = line.address;
    for (const std::string& name : line.names) text += " " + name;
    if (line.cut) text += " [cut]";
    out.push_back(text);
    return true;
  }));
  return out;
}

TEST(HostsFileTest, LinesAddressesAndNames) {
  struct Case {
    const char* title;
    std::string text;
    std::vector<std::string> lines;
  };
  // Three cases deal with the cut. In "cutnamemore" only "cutname" is kept, so that name is
  // dropped while "first" stays and the line is marked cut. With kMaxResolverLine - 4 blanks in
  // front, only "10.0" of the address is left, and without an address the whole line goes. A cut
  // inside a comment harms no name, yet the line is still marked. Names keep their case here, and
  // vertical tab and form feed separate words like blanks.
  const Case cases[] = {
      {"comments, blank lines, tabs, CRLF and a last line without newline",
       "# static\n\n \t\r\n"
       "  10.0.0.2\tPRINTER  scanner\t\n"
       "10.0.0.3 crlf\r\n"
       "10.0.0.4 # only a comment\n"
       "10.0.0.5 a\vb\fc\n"
       "10.0.0.7 last",
       {"10.0.0.2 PRINTER scanner", "10.0.0.3 crlf", "10.0.0.4", "10.0.0.5 a b c", "10.0.0.7 last"}},
      {"a hash starts a comment inside a word too",
       "10.0.0.1 nas#old other\n10.0.0.2#x pc\n#10.0.0.3 gone\n",
       {"10.0.0.1 nas", "10.0.0.2"}},
      {"addresses are not checked here",
       "::1 ip6-localhost\nnot-an-address x\n",
       {"::1 ip6-localhost", "not-an-address x"}},
      {"the tail of an over-long comment is no line", CommentWithTail("10.0.0.9 sneaky"), {}},
      {"a name the cut runs through is left out",
       FullLine("10.0.0.8 first", "cutname") + "more\n10.0.0.9 next\n",
       {"10.0.0.8 first [cut]", "10.0.0.9 next"}},
      {"an address the cut runs through drops the line",
       std::string(kMaxResolverLine - 4, ' ') + "10.0.0.1 name\n",
       {}},
      {"a cut inside a comment leaves the names before it whole",
       "10.0.0.1 kept #" + std::string(kMaxResolverLine, 'c') + "\n",
       {"10.0.0.1 kept [cut]"}},
  };
  TempDir dir;
  const std::string path = dir.File("hosts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    WriteTextFile(path, c.text);
    EXPECT_EQ(HostsLines(path), c.lines);
  }
}

TEST(HostsFileTest, StopsWhenTheCallerHasEnough) {
  TempDir dir;
  WriteTextFile(dir.File("hosts"), "10.0.0.1 a\n10.0.0.2 b\n10.0.0.3 c\n");
  std::vector<std::string> seen;
  EXPECT_TRUE(ReadHostsFile(dir.File("hosts"), [&](const HostsLine& line) {
    seen.push_back(line.names.at(0));
    // True after the first line and false after the second, so "c" is never handed out. Stopping
    // early is not an error: the reader still returns true.
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
