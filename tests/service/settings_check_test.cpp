// The configuration check: which lines of the settings file, the zone file
// and the block lists it reports, and that every key a program reads is one
// it knows.
#include "server/service/settings_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/config/configuration.h"
#include "server/store/name_blocking.h"
#include "server/store/zone_database.h"
#include "server/store/zone_file.h"
#include "tests/support/test_support.h"

namespace {

// Parses the text as a settings document and runs the check on it under the file name "f", so each
// expected line begins with "f:", the line number and the key or fault. Formatting the problems
// here means the wording is tested together with the detection.
std::vector<std::string> Check(const std::string& text) {
  SettingsDocument doc;
  ParseSettingsDocument(text, &doc);
  std::vector<std::string> lines;
  for (const ConfigProblem& p : CheckSettingsDocument("f", doc)) lines.push_back(FormatProblem(p));
  return lines;
}

// One settings file given as its full text, with the complete report it must produce. An empty
// list of lines is a claim too: the file must pass without a single report.
struct SettingsCase {
  const char* what;
  std::string file;
  std::vector<std::string> lines;
};

TEST(SettingsCheck, ReportsEachProblemOnceWithWhatIsUsedInstead) {
  const std::vector<SettingsCase> cases = {
      {"partial number", "[Quorin]\nCacheA=12abc\n", {"f:2: CacheA: \"12abc\" is not a whole number: 12 is used"}},
      {"text", "[Quorin]\nCacheA=abc\n", {"f:2: CacheA: \"abc\" is not a number: 32 is used"}},
      {"empty", "[Quorin]\nBlockTTL=\n", {"f:2: BlockTTL: empty: 60 is used"}},
      {"wraps",
       "[Quorin]\nCacheEntries=4294967296\n",
       {"f:2: CacheEntries: \"4294967296\" has more digits than 32 bits hold: it wraps, 0 is used"}},
      {"signed wrap",
       "[Quorin]\nCacheEntries=3000000000\n",
       {"f:2: CacheEntries: \"3000000000\" is outside -2147483648 to 2147483647: it wraps, -1294967296 is used"}},
      {"port 0", "[Quorin]\nPort=0\n", {"f:2: Port: 0 is outside 1 to 65535: the server does not start"}},
      {"port 70000", "[Quorin]\nPort=70000\n", {"f:2: Port: 70000 is outside 1 to 65535: the server does not start"}},
      {"forwarder port", "[Quorin]\nDNS-Port2=70000\n", {"f:2: DNS-Port2: 70000 is outside 1 to 65535: 4464 is used"}},
      {"web minutes",
       "[Quorin]\nWebSessionMinutes=0\n",
       {"f:2: WebSessionMinutes: 0 is outside 1 to 1440: 30 is used"}},
      {"threads below", "[Quorin]\nThreads=0\n", {"f:2: Threads: 0 is outside 1 to 16: 1 is used"}},
      {"threads above", "[Quorin]\nThreads=64\n", {"f:2: Threads: 64 is outside 1 to 16: 16 is used"}},
      {"threads text",
       "[Quorin]\nThreads=all\n",
       {"f:2: Threads: \"all\" is not a number: the number of CPUs the server may run on (at most 16) is used"}},
      {"threads in range", "[Quorin]\nThreads=16\n", {}},
      {"unsigned",
       "[Quorin]\nSerial=-1\n",
       {"f:2: Serial: \"-1\" is outside 0 to 4294967295: it wraps, 4294967295 is used"}},
      {"blanks read as written", "[Quorin]\nPort= 53 \nLog=+1\n", {}},
      {"addresses",
       "[Quorin]\nPrimary=192.0.2.300\nDNS3=::\nBlockIP6=fd00::1::2\nWebAddress=0.0.0.0\nMetricsAddress=x\n",
       {"f:2: Primary: \"192.0.2.300\" is not an IPv4 address: no primary server is used",
        "f:3: DNS3: \"::\" is not an address: this server is not asked",
        "f:4: BlockIP6: \"fd00::1::2\" is not an IPv6 address: blocked names are answered ::",
        "f:6: MetricsAddress: \"x\" is not an address: metrics are not served"}},
      {"notify items",
       "[Quorin]\nNotify=192.0.2.7, nope, 192.0.2.7:0\n",
       {"f:2: Notify: item \"nope\" left out: not an address with a port of 1 to 65535, a repeat, or beyond the first "
        "16",
        "f:2: Notify: item \"192.0.2.7:0\" left out: not an address with a port of 1 to 65535, a repeat, or beyond "
        "the first 16"}},
      {"unknown key and case",
       "[quorin]\nport=5353\nPorts=1\n",
       {"f:3: Ports: not a setting of this server or its panels: ignored"}},
      {"twice",
       "[Quorin]\nPort=5353\n[Access]\n[Quorin]\nPORT=53\n",
       {"f:5: PORT: given again: the value on line 2 counts"}},
      {"sections",
       "Port=1\n[Quorin\n[WebLogins]\nadmin=x\n[Extra]\nPort=0\nnonsense\n",
       {"f:1: Port: before any section: ignored", "f:2: a section line without its \"]\": ignored",
        "f:5: section [Extra] is not used by this server or its panels",
        "f:7: not a section, a KEY=VALUE line or a comment: ignored"}},
      {"access list",
       "[Access]\n0=Q Z U,192.168.1.0-192.168.1.255\n1=Q,nowhere\n2=Q,10.0.0.1\n4=Q,10.0.0.4\nall=Q,10.0.0.5\n",
       {"f:3: 1: \"Q,nowhere\" not understood: it grants nothing",
        "f:5: 4: comes after the end of the list (entry 3 is missing): ignored",
        "f:6: all: not an entry number (0, 1, 2, ...): ignored"}},
      {"empty entry ends the list on purpose",
       "[Access]\n0=Q,10.0.0.1\n1=\n2=Q,10.0.0.2\n",
       {"f:4: 2: comes after the end of the list (entry 1 is empty): ignored"}},
      {"keys",
       "[Quorin]\nPrimaryKey=up\nNotifyKey=gone\n[Keys]\nup=hmac-sha256:c2VjcmV0c2VjcmV0\nbad=md5:c2VjcmV0\n",
       {"f:3: NotifyKey: \"gone\" names no key of [Keys]: no NOTIFY is sent",
        "f:6: bad: not understood (NAME=hmac-sha256:BASE64 or hmac-sha512:BASE64): left out"}},
      {"control bytes shown escaped",
       "[Quorin]\nPort=5\x1b[2J\n",
       {"f:2: Port: \"5\\027[2J\" is not a whole number: 5 is used"}},
      {"control bytes in a name",
       "[Quorin]\n\x1b[2J=1\n[\x07]\n",
       {"f:2: \\027[2J: not a setting of this server or its panels: ignored",
        "f:3: section [\\007] is not used by this server or its panels"}},
  };
  // Whole lists are compared, so a missing report, an extra one and a changed order all fail.
  // EXPECT lets the remaining cases run, and the label tells which file was wrong.
  for (const SettingsCase& c : cases) EXPECT_EQ(Check(c.file), c.lines) << c.what;
}

TEST(SettingsCheck, NeverShowsASecret) {
  // The two exclamation marks are outside the Base64 alphabet, so neither key line holds a
  // well-formed key. The search below is for the first four characters only, which also catches a
  // message that quotes a shortened secret.
  const std::string secret = "c2VjcmV0c2VjcmV0!!";
  for (const std::string& line : Check("[Keys]\nk=hmac-sha256:" + secret + "\nk.=hmac-sha256:" + secret + "\n")) {
    EXPECT_EQ(line.find("c2Vj"), std::string::npos) << line;
  }
}

TEST(SettingsCheck, TheReadmeExampleIsClean) {
  EXPECT_EQ(Check("# comment lines start with # or ;\n[Quorin]\nDomain=home.lan\nPort=5353\nDNS1=192.0.2.53\n"
                  "[Access]\n0=Q Z U,192.168.1.0-192.168.1.255\n"),
            std::vector<std::string>{});
}

// Every key of the machine file a program reads, found where it is read:
// a new read of a key the table does not hold fails here.
TEST(SettingsCheck, KnowsEveryKeyTheProgramsRead) {
  namespace fs = std::filesystem;
  // Matches calls that pass a section and then the key as a string literal, and captures that key.
  // A key built at run time escapes this pattern, so the numbered families need a pattern of their
  // own below.
  const std::regex direct(
      R"re(\b(?:ReadSetting|ReadSettingInt|ReadAddressSetting|ReadIpSetting|ReadFolderSetting|ReadServerSetting|WriteServerSetting|WriteSetting)\(\s*(?:section|"Quorin"|kSection)\s*,\s*"([^"]+)")re");
  // Helpers that fix the section themselves take the key as their first argument. A new helper of
  // that kind has to be added to this list, or the keys read through it go unnoticed.
  const std::regex wrapped(R"re(\b(?:ReadKeyedSetting|SetUpFolder|Folder|Text)\(\s*"([A-Za-z][A-Za-z0-9-]*)")re");
  // Captures only the prefix of a numbered key, from a format such as "DNS%d" or from a Key(...)
  // call. The character class holds no digits, so a literal that already carries its number does
  // not match here.
  const std::regex numbered(
      R"re((?:snprintf\(key, sizeof key, |Key\()"([A-Za-z-]+)(?:%d)?"(?:, k \+ 1|, n|\)|, field))re");
  std::set<std::string> found;
  for (const char* top : {"server", "web", "panel", "cli", "common", "platform"}) {
    // The iterator throws when a folder does not exist, so a renamed source folder fails the test
    // instead of silently shrinking the scan.
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VELTRIN_SOURCE_DIR) / top)) {
      if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      // Reads the file as one string, not line by line, because the patterns allow white space
      // after the opening parenthesis and a call may be broken across lines there.
      text << in.rdbuf();
      const std::string source = text.str();
      for (const std::regex* r : {&direct, &wrapped}) {
        for (std::sregex_iterator m(source.begin(), source.end(), *r), end; m != end; ++m) found.insert((*m)[1]);
      }
      for (std::sregex_iterator m(source.begin(), source.end(), numbered), end; m != end; ++m) {
        // Expands each prefix to its four numbered keys: "DNS-Port" becomes DNS-Port1 to
        // DNS-Port4, and all four must be known settings.
        for (int n = 1; n <= 4; n++) found.insert((*m)[1].str() + std::to_string(n));
      }
    }
  }
  // The scan must see the reads at all.
  for (const char* sure : {"Port", "DNS1", "DNS-Port4", "WebPort", "MetricsAddress", "AdminGroups", "Directory"}) {
    // An empty result would let the loop below pass without checking anything. These names cover
    // the different ways of reading a key, among them a numbered one, so a pattern that stops
    // matching after a rename shows up here.
    EXPECT_TRUE(found.count(sure)) << sure;
  }
  for (const std::string& key : found) EXPECT_NE(FindKnownSetting(key), nullptr) << key << " is read but not known";
}

// Feeds text to the checkers as a stream, without a file on disk. The stream is opened for reading
// only, which is why casting away const does no harm to the string, and the string must outlive
// the stream, which is closed before returning. The hosts flag matters only for block lists; a
// zone check ignores it.
std::vector<std::string> CheckText(const std::string& text, bool zone, bool hosts = false) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::string> lines;
  if (zone) {
    for (const ZoneFileSkip& s : CheckZoneFile(f)) lines.push_back(std::to_string(s.line) + ": " + s.why);
  } else {
    for (const BlockListSkip& s : CheckBlockList(f, hosts)) lines.push_back(std::to_string(s.line) + ": " + s.why);
  }
  fclose(f);
  return lines;
}

TEST(ZoneFileCheck, GivesEverySkippedLineWithWhy) {
  const std::string file =
      "$ORIGIN home.lan.\n"
      "early A 192.0.2.1\n"
      "@ SOA ns1 hostmaster ( 1 2\n"
      "   3 4 3600 )\n"
      "pc A 192.0.2.10\n"
      "bad A 192.0.2\n"
      "mx MX ten mail\n"
      "txt TXT \"hello\"\n"
      "\n"
      "; a comment\n"
      "  AAAA fd00::1\n"
      "alone\n"
      "$TTL soon\n"
      "pc A 192.0.2.10\n"
      "after A 192.0.2.11\n";
  EXPECT_EQ(CheckText(file, true),
            (std::vector<std::string>{
                "2: a record before the SOA record", "6: the A record's data is not an IPv4 address",
                "7: the MX preference is not a number",
                "8: a record type this server does not keep (A, AAAA, CNAME, MX, NS, SRV, SOA)",
                "12: an owner name without a record", "13: $TTL without a number",
                "14: a duplicate record or a CNAME beside other data: the rest of the file is not read"}));
  // One bad number among the five costs all of them: "three" makes the serial 0 as well, although
  // 1 stood there legibly.
  EXPECT_EQ(CheckText("$ORIGIN x.\n@ SOA ns1 hostmaster 1 2 three 4 5\n", true),
            std::vector<std::string>{
                "2: the SOA record does not end in five numbers: serial, refresh, retry, expire and TTL are 0"});
}

TEST(ZoneFileCheck, AFileTheServerWroteIsClean) {
  TempDir dir;
  ResetConfiguration();
  EditConfig([&](ServerConfig& config) {
    // The trailing slash belongs to the setting, as the path of a file is expected to follow
    // directly; the zone is read back below as name.db in this folder.
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
  });
  GuardedZone guarded;
  {
    // The lock lives only inside this block, so it is released before SaveZoneFile is handed the
    // guarded zone.
    LockedZone zone = guarded.Lock();
    ASSERT_EQ(SetZoneHeader(*zone, "home.lan", "ns1", "hostmaster", 7, 3600, 600, 86400, 300), 1);
    const uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(AddRecord(*zone, kTypeA, "pc.home.lan", 0, 0x0a000001, 0, nullptr, 0), 1);
    ASSERT_EQ(AddRecord(*zone, kTypeNS, "home.lan", 0, 0, 0, "ns1.home.lan", 0), 1);
    ASSERT_EQ(AddRecord(*zone, kTypeCNAME, "www.home.lan", 60, 0, 0, "pc.home.lan", 0), 1);
    ASSERT_EQ(AddRecord(*zone, kTypeMX, "home.lan", 0, 10, 0, "pc.home.lan", 0), 1);
    ASSERT_EQ(AddRecord(*zone, kTypeAAAA, "pc.home.lan", 0, 0, 0, reinterpret_cast<const char*>(v6), 16), 1);
    // Two 16-bit numbers share one argument, 10 in the upper half and 60 in the lower, while 5060
    // travels separately.
    ASSERT_EQ(AddRecord(*zone, kTypeSRV, "_sip._tcp.home.lan", 0, 10u << 16 | 60, 5060, "pc.home.lan", 0), 1);
    // The blank, the semicolon and the parentheses all have a meaning in zone file syntax. The
    // name survives the round trip only if the writer escapes them in a way the checker reads
    // back.
    ASSERT_EQ(AddRecord(*zone, kTypeA, "odd name;(x).home.lan", 0, 0x0a000002, 0, nullptr, 0), 1);
    // A name outside home.lan, so the writer cannot express it relative to the zone's own name.
    ASSERT_EQ(AddRecord(*zone, kTypeA, "ext.other.net", 0, 0x0a000003, 0, nullptr, 0), 1);
  }
  ASSERT_EQ(SaveZoneFile(guarded, nullptr), 1);
  std::string written = ReadTextFile(dir.File("name.db"));
  EXPECT_EQ(CheckText(written, true), std::vector<std::string>{}) << written;
  ClearZone(*guarded.Lock());
  ResetConfiguration();
}

TEST(BlockListCheck, ReportsOnlyWhatTheLoadersLeaveOut) {
  // With ".example" appended the name has 308 characters, well over 255. The long line has 11 +
  // 1100 = 1111 characters, so the cut at 1023 falls inside its second word while "ok.example" in
  // front of it stays whole.
  const std::string long_name(300, 'a');
  const std::string long_line = "ok.example " + std::string(1100, 'b');
  // Addresses of hosts-file lines, comments and "*." are meant to go.
  EXPECT_EQ(CheckText("ads.example\n0.0.0.0 track.example # why\n*.wild.example\n" + long_name + ".example\n" +
                          long_line + "\n# end\n",
                      false),
            (std::vector<std::string>{"4: a name longer than 255 characters is left out",
                                      "5: longer than 1023 characters: the name the cut runs into is left out"}));
  EXPECT_EQ(CheckText("127.0.0.1 ads.example\n# note\nplain.example\n\n0.0.0.0 " + long_name + "\n", false, true),
            std::vector<std::string>{"5: a name longer than 255 characters is left out"});
}

}  // namespace
