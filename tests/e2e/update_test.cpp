// Dynamic updates sent by the real nsupdate to the real server.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/server_process.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 41 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n"
    "pc\tA\t192.168.0.6\n";

class UpdateE2eTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }

  // Sends the update lines (between "zone" and "send") with nsupdate.
  static CommandResult Update(const ServerProcess& server, const std::string& lines) {
    std::string port = std::to_string(server.port());
    std::string script = "server 127.0.0.1 " + port + "\nzone home.lan\n" + lines + "send\n";
    return RunCommandLine("printf '%s' '" + script + "' | nsupdate -p " + port);
  }
  static std::string Answer(ServerProcess& server, const std::string& args) {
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
  ASSERT_EQ(r.status, 0) << r.output << server.Log();
  EXPECT_EQ(Answer(server, "pc7.home.lan A"), "192.168.0.77");
  EXPECT_EQ(Answer(server, "alias.home.lan CNAME"), "pc7.home.lan.");
  EXPECT_EQ(Answer(server, "home.lan MX"), "10 pc7.home.lan.");
  EXPECT_EQ(Answer(server, "_sip._udp.home.lan SRV"), "1 2 5060 pc7.home.lan.");

  std::string file = ReadTextFile(dir.File("name.db"));
  EXPECT_NE(file.find("192.168.0.77"), std::string::npos) << file;
  EXPECT_NE(file.find("5060"), std::string::npos) << file;
  EXPECT_EQ(file.find(" 41 "), std::string::npos) << "serial increased\n" << file;
  EXPECT_NE(Answer(server, "home.lan SOA").find(" 42 "), std::string::npos);

  // Delete one value, then a whole type, then a name.
  r = Update(server, "update delete pc.home.lan A 192.168.0.5\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "pc.home.lan A"), "192.168.0.6");
  r = Update(server, "update delete home.lan MX\nupdate delete _sip._udp.home.lan\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "home.lan MX"), "");
  EXPECT_EQ(Answer(server, "_sip._udp.home.lan SRV"), "");
  EXPECT_EQ(Answer(server, "home.lan NS"), "ns1.home.lan.") << "NS records stay";

  file = ReadTextFile(dir.File("name.db"));
  EXPECT_EQ(file.find("192.168.0.5\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("5060"), std::string::npos) << file;
  EXPECT_NE(file.find("192.168.0.6"), std::string::npos) << file;
  EXPECT_NE(server.Log().find(" update pc.home.lan 0 Class 254 A"), std::string::npos) << server.Log();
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
    CommandResult r = Update(server, std::string(c.prerequisite) + "update add new.home.lan 300 A 10.0.0.1\n");
    EXPECT_NE(r.status, 0) << c.prerequisite;
    EXPECT_NE(r.output.find(c.code), std::string::npos) << c.prerequisite << r.output;
  }
  EXPECT_EQ(Answer(server, "new.home.lan A"), "");
  EXPECT_EQ(ReadTextFile(dir.File("name.db")), kZone) << "nothing written";

  CommandResult r = Update(server, "prereq yxrrset pc.home.lan A 192.168.0.5\nupdate add new.home.lan 300 A 10.0.0.1\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Answer(server, "new.home.lan A"), "10.0.0.1");
}

TEST_F(UpdateE2eTest, RefusedWithoutTheUpdateRight) {
  ServerProcess server(dir, "Domain=home.lan\nAccessControl=1\n[Access]\n0=Q,*\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  CommandResult r = Update(server, "update add pc7.home.lan 300 A 192.168.0.77\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("REFUSED"), std::string::npos) << r.output;
  EXPECT_EQ(Answer(server, "pc7.home.lan A"), "") << "queries still answered, nothing added";
  EXPECT_EQ(Answer(server, "pc.home.lan A").size(), 23u);
  EXPECT_EQ(ReadTextFile(dir.File("name.db")), kZone);
  EXPECT_NE(server.Log().find("127.0.0.1 update refused"), std::string::npos) << server.Log();
}

}  // namespace
