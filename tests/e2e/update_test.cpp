// Dynamic updates sent by the real nsupdate to the real server.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/server_process.h"

namespace {

// The serial 41 stands between blanks, so tests can search for " 41 " or " 42 " to see whether an
// update raised it. The name pc has two addresses, so one can be deleted while the other must
// stay.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 41 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n"
    "pc\tA\t192.168.0.6\n";

// Each test gets its own directory with a fresh zone file. SetUp writes it before the test body
// runs, so a test that needs another zone overwrites name.db before it calls Start.
class UpdateE2eTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }

  // Sends the update lines (between "zone" and "send") with nsupdate.
  static CommandResult Update(const ServerProcess& server, const std::string& lines) {
    std::string port = std::to_string(server.port());
    // The lines must end in a newline, because "send" is appended directly behind them. They must
    // hold no single quote either, since the script is quoted that way for the shell.
    std::string script = "server 127.0.0.1 " + port + "\nzone home.lan\n" + lines + "send\n";
    // The status returned is that of nsupdate, the last command of the pipe, so a refused update
    // shows up as a nonzero status.
    return RunCommandLine("printf '%s' '" + script + "' | nsupdate -p " + port);
  }
  static std::string Answer(ServerProcess& server, const std::string& args) {
    // dig +short prints one line per record. With the last newline gone, a single record compares
    // equal to its bare data and no answer gives "", while several records keep the newlines
    // between them.
    std::string s = server.Dig("+short " + args).output;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

TEST_F(UpdateE2eTest, AddAndDeleteRecords) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();

  CommandResult r = Update(server,
                           "update add pc7.home.lan 300 A 192.168.0.77\n"
                           "update add alias.home.lan 300 CNAME pc7.home.lan.\n"
                           "update add home.lan 300 MX 10 pc7.home.lan.\n"
                           "update add _sip._udp.home.lan 300 SRV 1 2 5060 pc7.home.lan.\n");
  // The four adds travel in one update message, so they succeed or fail with a single status.
  ASSERT_EQ(r.status, 0) << r.output << server.Log();
  EXPECT_EQ(Answer(server, "pc7.home.lan A"), "192.168.0.77");
  EXPECT_EQ(Answer(server, "alias.home.lan CNAME"), "pc7.home.lan.");
  EXPECT_EQ(Answer(server, "home.lan MX"), "10 pc7.home.lan.");
  EXPECT_EQ(Answer(server, "_sip._udp.home.lan SRV"), "1 2 5060 pc7.home.lan.");

  std::string file = ReadTextFile(dir.File("name.db"));
  EXPECT_NE(file.find("192.168.0.77"), std::string::npos) << file;
  EXPECT_NE(file.find("5060"), std::string::npos) << file;
  // The blanks around 41 keep the search from matching digits inside an address or another number.
  EXPECT_EQ(file.find(" 41 "), std::string::npos) << "serial increased\n" << file;
  // Four records were added, yet the serial goes from 41 to 42: it rises once per update message,
  // not once per record.
  EXPECT_NE(Answer(server, "home.lan SOA").find(" 42 "), std::string::npos);

  // Delete one value, then a whole type, then a name.
  r = Update(server, "update delete pc.home.lan A 192.168.0.5\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "pc.home.lan A"), "192.168.0.6");
  // The first line names a type, so other types at home.lan must survive. The second names only
  // the owner, so its SRV record goes without being mentioned.
  r = Update(server, "update delete home.lan MX\nupdate delete _sip._udp.home.lan\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "home.lan MX"), "");
  EXPECT_EQ(Answer(server, "_sip._udp.home.lan SRV"), "");
  EXPECT_EQ(Answer(server, "home.lan NS"), "ns1.home.lan.") << "NS records stay";

  file = ReadTextFile(dir.File("name.db"));
  // The newline ties the match to an address at the end of its line, so a longer address beginning
  // with the same digits would not count.
  EXPECT_EQ(file.find("192.168.0.5\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("5060"), std::string::npos) << file;
  EXPECT_NE(file.find("192.168.0.6"), std::string::npos) << file;
  // An update message encodes the deletion of one value as a record with TTL 0 and class 254
  // (NONE), which is why the log shows those numbers.
  EXPECT_NE(server.Log().find(" update pc.home.lan 0 Class 254 A"), std::string::npos) << server.Log();
}

TEST_F(UpdateE2eTest, RefusedCnameTargetKeepsTheOldAlias) {
  // The alias has to be in the file before the server starts, so that the update meets an existing
  // CNAME.
  WriteTextFile(dir.File("name.db"), std::string(kZone) + "www\tCNAME\tpc\n");
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();

  // The root is no name AddRecord stores: the old CNAME must stay.
  CommandResult r = Update(server, "update add www.home.lan 300 CNAME .\n");
  // The status is still 0: the unusable record is passed over without failing the whole update, so
  // only the following checks show that nothing changed.
  ASSERT_EQ(r.status, 0) << r.output << server.Log();
  EXPECT_EQ(Answer(server, "www.home.lan CNAME"), "pc.home.lan.");
  // Matching the whole line with its tabs and newlines shows that the entry keeps its relative
  // names, not just its meaning.
  EXPECT_NE(ReadTextFile(dir.File("name.db")).find("\nwww\tCNAME\tpc\n"), std::string::npos)
      << ReadTextFile(dir.File("name.db"));

  // The same target again stays, with its new TTL.
  r = Update(server, "update add www.home.lan 600 CNAME pc.home.lan.\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "www.home.lan CNAME"), "pc.home.lan.");
  // The TTL is visible only in the full answer line, since +short prints the data alone.
  EXPECT_NE(server.Dig("+noall +answer www.home.lan CNAME").output.find("\t600\tIN\tCNAME"), std::string::npos);

  // A name holds one CNAME at most, so an add with another target must replace the old one. Two
  // kept aliases would make the answer two lines long and fail the comparison.
  r = Update(server, "update add www.home.lan 300 CNAME ns1.home.lan.\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "www.home.lan CNAME"), "ns1.home.lan.");
}

// "owner TYPE rdata" -> TTL from lines "owner ttl IN TYPE rdata", as dig and
// named-checkzone print them (blanks aside).
std::map<std::string, uint32_t> RecordTtls(const std::string& text) {
  std::map<std::string, uint32_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string owner, ttl, klass, type, word, data;
    // Comment lines, short lines and other classes are skipped here, and the digit check keeps
    // stoul from throwing on a word that is no number.
    if (!(words >> owner >> ttl >> klass >> type) || klass != "IN" ||
        ttl.find_first_not_of("0123456789") != std::string::npos)
      continue;
    while (words >> word) data += " " + word;
    out[owner + " " + type + data] = static_cast<uint32_t>(std::stoul(ttl));
  }
  return out;
}

// kzonecheck prints no TTLs, but tells when a record joins a record set of
// another TTL. Appends to the file one record beside each given one, with
// its TTL plus delta, and returns the sets kzonecheck found at odds.
std::string KnotTtlMismatches(const TempDir& dir, const std::string& file,
                              const std::map<std::string, uint32_t>& records, uint32_t delta) {
  std::string probe = file;
  int n = 0;
  for (const auto& [key, ttl] : records) {
    std::istringstream words(key);
    std::string owner, type;
    words >> owner >> type;
    // The counter gives each added record data of its own, so it joins the record set as a new
    // member instead of repeating an existing one.
    std::string other = "probe" + std::to_string(++n) + ".invalid.";
    std::string data;
    if (type == "A") {
      // The counter is also the last number of the address, so this stays a valid address only up
      // to 255 records.
      data = "192.0.2." + std::to_string(n);
    } else if (type == "MX") {
      data = "99 " + other;
    } else if (type == "SRV") {
      data = "9 9 9 " + other;
    } else if (type == "NS" || type == "CNAME") {
      data = other;
    } else {
      continue;  // SOA: a second one is ignored
    }
    // With delta 0 the new record agrees with its set and should cause no message. With delta 1 a
    // set at 3600 gets a member at 3601, which should be reported.
    probe += owner + " " + std::to_string(ttl + delta) + " IN " + type + " " + data + "\n";
  }
  WriteTextFile(dir.File("probe.zone"), probe);
  // The exit status is ignored on purpose: added records such as a second CNAME at one name may be
  // errors in themselves, and only the TTL messages matter.
  std::string out = RunCommandLine("kzonecheck -v -o home.lan " + dir.File("probe.zone")).output;
  std::string found;
  for (size_t at = out.find("TTL mismatch, "); at != std::string::npos; at = out.find("TTL mismatch, ", at + 1)) {
    // The cut ends before the TTL text, leaving for instance "TTL mismatch, owner home.lan., type
    // NS", one finding per line.
    found += out.substr(at, out.find(", TTL set", at) - at) + "\n";
  }
  return found;
}

// Records without a TTL take the last $TTL, and the file the server writes
// reads the same in two other servers' checkers.
TEST_F(UpdateE2eTest, TtlsAsOtherServersReadThemBeforeAndAfterASave) {
  const bool bind = FileExists("/usr/bin/named-checkzone");
  const bool knot = FileExists("/usr/bin/kzonecheck");
  if (!bind || !knot) GTEST_SKIP() << "needs named-checkzone (bind9-utils) and kzonecheck";
  WriteTextFile(dir.File("name.db"),
                "$ORIGIN home.lan.\n$TTL 3600\n"
                // The server answers the SOA with its refresh time as TTL.
                "@ 3600 SOA ns1.home.lan. hostmaster.home.lan. 41 3600 600 86400 1200\n"
                "@ NS ns1\n"
                "ns1 A 127.0.0.1\n"
                "short 300 A 10.0.0.1\n"
                "after A 10.0.0.2\n"
                "zone 1200 A 10.0.0.3\n"
                "next A 10.0.0.4\n"
                "@ 600 MX 10 ns1\n"
                "www CNAME ns1\n"
                "_sip._udp SRV 1 2 5060 ns1\n"
                "$TTL 900\n"
                "late A 10.0.0.5\n");
  // As the reference servers read this very file.
  CommandResult checked = RunCommandLine("named-checkzone -D home.lan " + dir.File("name.db"));
  ASSERT_EQ(checked.status, 0) << checked.output;
  // The expected TTLs come from another implementation's reading, so the comparison doesn't depend
  // on this server's own parser.
  const std::map<std::string, uint32_t> reference = RecordTtls(checked.output);

  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  auto ttl = [&](const std::string& question) {
    std::map<std::string, uint32_t> answer = RecordTtls(server.Dig("+noall +answer " + question).output);
    // Zero marks a missing or ambiguous answer. No expected value is 0, so such an answer fails
    // the comparison.
    return answer.size() == 1 ? answer.begin()->second : 0u;
  };
  // The record "after" follows one with TTL 300 but expects 3600: an explicit TTL doesn't carry
  // over to the next record. Only a new $TTL changes the default, hence 900 for "late".
  struct Expected {
    const char* question;
    uint32_t ttl;
  } expected[] = {{"short.home.lan A", 300},        {"after.home.lan A", 3600}, {"zone.home.lan A", 1200},
                  {"next.home.lan A", 3600},        {"home.lan MX", 600},       {"www.home.lan CNAME", 3600},
                  {"_sip._udp.home.lan SRV", 3600}, {"late.home.lan A", 900},   {"home.lan SOA", 3600}};
  for (const Expected& e : expected) EXPECT_EQ(ttl(e.question), e.ttl) << e.question;
  auto transfer = [&] { return RecordTtls(server.Dig("+noall +answer home.lan AXFR").output); };
  std::map<std::string, uint32_t> served = transfer();
  EXPECT_EQ(served, reference) << checked.output;

  // A dynamic update makes the server write the file.
  CommandResult r = Update(server,
                           "update add dyn.home.lan 60 A 10.0.0.9\n"
                           "update add dyn0.home.lan 0 A 10.0.0.10\n");
  ASSERT_EQ(r.status, 0) << r.output << server.Log();
  EXPECT_EQ(ttl("dyn.home.lan A"), 60u);
  // The 1200 equals the last number of the SOA, not the $TTL of 3600 or 900.
  EXPECT_EQ(ttl("dyn0.home.lan A"), 1200u) << "TTL 0 is the zone's";
  served = transfer();
  // Only the sizes can be compared with the reference, because the raised serial changes the SOA's
  // key. The two added records account for the difference.
  ASSERT_EQ(served.size(), reference.size() + 2) << server.Dig("home.lan AXFR").output;

  const std::string written = ReadTextFile(dir.File("name.db"));
  checked = RunCommandLine("named-checkzone -D home.lan " + dir.File("name.db"));
  ASSERT_EQ(checked.status, 0) << checked.output << written;
  EXPECT_EQ(RecordTtls(checked.output), served) << written;

  CommandResult knot_check = RunCommandLine("kzonecheck -o home.lan " + dir.File("name.db"));
  EXPECT_EQ(knot_check.status, 0) << knot_check.output << written;
  EXPECT_EQ(KnotTtlMismatches(dir, written, served, 0), "") << written;
  // The probe sees a TTL one off for every record set but the SOA.
  std::string off = KnotTtlMismatches(dir, written, served, 1);
  for (const char* set : {"owner home.lan., type NS", "owner short.home.lan., type A", "owner after.home.lan., type A",
                          "owner home.lan., type MX", "owner www.home.lan., type CNAME",
                          "owner _sip._udp.home.lan., type SRV", "owner dyn0.home.lan., type A"}) {
    EXPECT_NE(off.find(set), std::string::npos) << set << "\n" << off;
  }

  // And the server reads its own file back the same.
  ASSERT_EQ(server.Stop(), 0);
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(transfer(), served) << written;
}

TEST_F(UpdateE2eTest, FailingPrerequisitesReportTheirCode) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  struct Case {
    const char* prerequisite;
    const char* code;
  } cases[] = {{"prereq yxdomain nothere.home.lan\n", "NXDOMAIN"},
               {"prereq nxdomain pc.home.lan\n", "YXDOMAIN"},
               {"prereq yxrrset pc.home.lan MX\n", "NXRRSET"},
               {"prereq nxrrset pc.home.lan A\n", "YXRRSET"},
               {"prereq yxrrset pc.home.lan A 192.168.0.9\n", "NXRRSET"}};
  for (const Case& c : cases) {
    // Each case tries to add the same record, so one query after the loop shows whether any failed
    // prerequisite let its update through.
    CommandResult r = Update(server, std::string(c.prerequisite) + "update add new.home.lan 300 A 10.0.0.1\n");
    EXPECT_NE(r.status, 0) << c.prerequisite;
    EXPECT_NE(r.output.find(c.code), std::string::npos) << c.prerequisite << r.output;
  }
  EXPECT_EQ(Answer(server, "new.home.lan A"), "");
  // Comparing the whole text also catches a raised serial or a mere reformatting of the zone.
  EXPECT_EQ(ReadTextFile(dir.File("name.db")), kZone) << "nothing written";

  // The name pc has two addresses, and naming one of them is enough for this prerequisite to hold.
  CommandResult r =
      Update(server, "prereq yxrrset pc.home.lan A 192.168.0.5\nupdate add new.home.lan 300 A 10.0.0.1\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "new.home.lan A"), "10.0.0.1");
}

TEST_F(UpdateE2eTest, RefusedWithoutTheUpdateRight) {
  // The entry gives every address the right Q and nothing else, so queries work while an update,
  // which needs U, is refused.
  ServerProcess server(dir, "Domain=home.lan\nAccessControl=1\n[Access]\n0=Q,*\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  CommandResult r = Update(server, "update add pc7.home.lan 300 A 192.168.0.77\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("REFUSED"), std::string::npos) << r.output;
  EXPECT_EQ(Answer(server, "pc7.home.lan A"), "") << "queries still answered, nothing added";
  // The two addresses are 11 characters each with a newline between them, 11 + 1 + 11 = 23.
  // Checking the length leaves their order open.
  EXPECT_EQ(Answer(server, "pc.home.lan A").size(), 23u);
  EXPECT_EQ(ReadTextFile(dir.File("name.db")), kZone);
  EXPECT_NE(server.Log().find("127.0.0.1 update refused"), std::string::npos) << server.Log();
}

}  // namespace
