// "nimbard -t" as an administrator runs it: what it prints and its exit
// status for broken and clean configurations, that it changes nothing, and
// the warnings a server started with a broken value logs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/server_process.h"

namespace {

// Runs the nimbard binary with -t on configurations written into a temporary folder and compares
// what it prints and its exit status. In the table test one folder serves all rows: a row's texts
// become quorin.conf, name.db and domains.blk, so the zone and block list of the row before have
// to go first. Folder listings taken before and after the run, and the settings file read back,
// show whether the check wrote something. Two further tests cover a configuration without problems
// and paths that cannot be read. The last starts a server, for which it needs root, and looks for
// the same messages in its log.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

// The path is pasted into a command line without quotes, so it must hold no blanks or shell
// characters.
CommandResult Check(const std::string& config) { return RunCommandLine(std::string(NIMBARD_PATH) + " -t " + config); }

// The test builds the files from these texts, and the positions in `lines` count from the top of
// the finished file, not from the top of the text given here.
struct Case {
  const char* what;
  std::string settings;  // after [Quorin] and Directory
  std::string zone;      // name.db; empty: none
  std::string blocks;    // domains.blk; empty: none
  int status;
  std::vector<std::string> lines;  // %C the settings file, %D the data folder
};

TEST(ConfigCheck, PrintsEveryProblemAndExitsByWhatItFound) {
  TempDir dir;
  const std::string config = dir.File("quorin.conf");
  const std::string base = "[Quorin]\nDirectory=" + dir.path() + "\n";
  const std::string soa = "$ORIGIN home.lan.\n@ SOA ns1 hostmaster 1 3600 600 86400 300\n";
  const std::vector<Case> cases = {
      {"clean", "Port=5353\n", soa + "pc A 192.168.1.10\n", "ads.example\n", 0, {}},
      {"settings",
       "Port=70000\nCacheA=12abc\nGateway=10.0.0\nColour=blue\n[Access]\n0=Q,10.0.0.1\n1=Q,here\n[Keys]\n"
       "k=hmac-sha256:!!\n",
       "",
       "",
       1,
       {"%C:3: Port: 70000 is outside 1 to 65535: the server does not start",
        "%C:4: CacheA: \"12abc\" is not a whole number: 12 is used",
        "%C:5: Gateway: \"10.0.0\" is not an IPv4 address: no gateway is set",
        "%C:6: Colour: not a setting of this server or its panels: ignored",
        "%C:9: 1: \"Q,here\" not understood: it grants nothing",
        "%C:11: k: not understood (NAME=hmac-sha256:BASE64 or hmac-sha512:BASE64): left out"}},
      {"zone and block list",
       "",
       soa + "pc A 192.168.1.300\nwww CNAME pc\nwww A 192.168.1.11\nlate A 192.168.1.12\n",
       "ok.example\n" + std::string(300, 'x') + ".example\n",
       1,
       {"%D/name.db:3: the A record's data is not an IPv4 address",
        "%D/name.db:5: a duplicate record or a CNAME beside other data: the rest of the file is not read",
        "%D/domains.blk:2: a name longer than 255 characters is left out"}},
  };
  for (const Case& c : cases) {
    WriteTextFile(config, base + c.settings);
    // Removing a file that does not exist is no error, so the first round passes here too. Without
    // the two calls a row with an empty zone or block list would be checked against the files of
    // the row before.
    std::filesystem::remove(dir.File("name.db"));
    std::filesystem::remove(dir.File("domains.blk"));
    if (!c.zone.empty()) WriteTextFile(dir.File("name.db"), c.zone);
    if (!c.blocks.empty()) WriteTextFile(dir.File("domains.blk"), c.blocks);
    std::string expected;
    // Taken by value because the marks are replaced in place; the table itself is const.
    for (std::string line : c.lines) {
      for (auto [mark, text] : {std::pair{std::string("%C"), config}, std::pair{std::string("%D"), dir.path()}}) {
        // Replaces the first occurrence of the two-character mark: "%D/name.db:3: ..." becomes the
        // folder's path followed by "/name.db:3: ...".
        if (size_t at = line.find(mark); at != std::string::npos) line.replace(at, 2, text);
      }
      expected += line + "\n";
    }
    // Taken after the input files are written, so a name that is new afterwards can come only from
    // the check.
    std::set<std::string> before = Names(dir.path());
    CommandResult r = Check(config);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
    // Whole output, in order: an additional message fails the row, and the clean row must print
    // nothing.
    EXPECT_EQ(r.output, expected) << c.what;
    // Read only: no lock file, no log, no "Path" written.
    EXPECT_EQ(Names(dir.path()), before) << c.what;
    EXPECT_EQ(ReadTextFile(config), base + c.settings) << c.what;
  }
}

TEST(ConfigCheck, TheReadmeExampleAndAWrittenZoneAreClean) {
  TempDir dir;
  // Through $VELTRIN_CONFIG, as the server finds its file.
  WriteTextFile(dir.File("quorin.conf"),
                "# comment lines start with # or ;\n[Quorin]\nDomain=home.lan\nPort=5353\n"
                "DNS1=192.0.2.53\nDirectory=" +
                    dir.path() +
                    "/\n[Access]\n"
                    "0=Q Z U,192.168.1.0-192.168.1.255\n");
  // The layout the server writes.
  WriteTextFile(dir.File("name.db"),
                "$ORIGIN home.lan.\n$TTL 300\n@ 300 SOA ns1 hostmaster 7 3600 600 86400 300\n@ NS ns1\n"
                "pc A 192.168.1.10\npc AAAA fd00::10\nwww 60 CNAME pc\n@ MX 10 pc\n_sip._tcp SRV 10 60 5060 pc\n"
                "odd\\ name\\;x A 192.168.1.11\next.other.net. A 10.0.0.3\n");
  // No path follows -t here, unlike in Check(), so the file has to be found through the
  // environment variable.
  CommandResult r = RunCommandLine("env VELTRIN_CONFIG=" + dir.File("quorin.conf") + " " + NIMBARD_PATH + " -t");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

TEST(ConfigCheck, AFileThatCannotBeReadExitsTwo) {
  TempDir dir;
  // A folder exists but has no text to read, while the other path does not exist. Both must give
  // 2, which keeps them apart from the 1 for a file that was read and has problems.
  std::filesystem::create_directory(dir.File("folder.conf"));
  for (const std::string& path : {dir.File("folder.conf"), dir.File("missing.conf")}) {
    CommandResult r = Check(path);
    EXPECT_EQ(r.status, 2) << path << "\n" << r.output;
    EXPECT_NE(r.output.find("cannot be read"), std::string::npos) << r.output;
  }
}

TEST(ConfigCheck, TheServerWarnsAtStartAndRunsAsBefore) {
  if (!RunningAsRoot()) GTEST_SKIP() << "nimbard runs only as root";
  TempDir dir;
  WriteTextFile(dir.File("name.db"),
                "$ORIGIN home.lan.\n@ SOA ns1 hostmaster 1 3600 600 86400 300\n"
                "pc A 192.168.1.10\n");
  ServerProcess server(dir, "Domain=home.lan\nCacheA=12abc\nColour=blue\n");
  ASSERT_TRUE(server.Start());
  CommandResult dig = server.Dig("+short pc.home.lan");
  EXPECT_EQ(dig.output, "192.168.1.10\n");
  std::string log = server.Log();
  const std::string config = dir.File("quorin.conf");
  for (const std::string& key : {std::string("CacheA: \"12abc\" is not a whole number: 12 is used"),
                                 std::string("Colour: not a setting of this server or its panels: ignored")}) {
    // Path and message are looked for separately, which leaves the line number between them open.
    EXPECT_NE(log.find("warning: " + config + ":"), std::string::npos) << log;
    EXPECT_NE(log.find(key), std::string::npos) << log;
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
