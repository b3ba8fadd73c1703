// The server as the packaged unit runs it: installed by "nimbard -install",
// checked by systemd-analyze, and run as its own user with two capabilities.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/control_message.h"
#include "platform/control_socket.h"
#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

constexpr uid_t kServiceUid = 65534;  // nobody, standing in for nimbard
constexpr gid_t kServiceGid = 65534;

// The unit's lines without ExecStart, which -install fills in.
std::string WithoutExecStart(const std::string& text, std::string* exec_start) {
  std::string kept;
  for (const std::string& line : Split(text, "\n")) {
    if (line.rfind("ExecStart=", 0) == 0) {
      *exec_start = line;
    } else {
      kept += line + "\n";
    }
  }
  return kept;
}

std::string RealPath(const char* path) {
  char* real = realpath(path, nullptr);
  std::string text = real != nullptr ? real : "";
  free(real);
  return text;
}

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ServiceUnitTest, InstallWritesThePackagedUnitThatSystemdAccepts) {
  TempDir dir;
  mkdir(dir.File("units").c_str(), 0755);
  for (const char* tool : {"systemctl", "useradd"}) {
    WriteTextFile(dir.File(tool), "#!/bin/sh\necho \"$*\" >> '" + dir.File(std::string(tool) + ".calls") + "'\n");
    chmod(dir.File(tool).c_str(), 0755);
  }
  CommandResult install =
      RunCommandLine("env VELTRIN_UNIT_DIR=" + dir.File("units") + " VELTRIN_SYSTEMCTL=" + dir.File("systemctl") +
                     " VELTRIN_USERADD=" + dir.File("useradd") + " VELTRIN_SERVICE_USER=nobody VELTRIN_CONFIG=" +
                     dir.File("etc/quorin.conf") + " VELTRIN_STATE_DIR=" + dir.File("lib") +
                     " VELTRIN_LOG_DIR=" + dir.File("log") + " " NIMBARD_PATH " -install");
  EXPECT_EQ(install.output, "DNS Server installed.\nDNS Server started.\n");
  EXPECT_EQ(ReadTextFile(dir.File("systemctl.calls")), "daemon-reload\nenable DNSserver\nstart DNSserver\n");
  EXPECT_FALSE(FileExists(dir.File("useradd.calls"))) << "nobody exists";

  std::string unit = dir.File("units/DNSserver.service");
  std::string installed_exec, packaged_exec;
  std::string installed = WithoutExecStart(ReadTextFile(unit), &installed_exec);
  std::string packaged =
      WithoutExecStart(ReadTextFile(VELTRIN_SOURCE_DIR "/packaging/DNSserver.service"), &packaged_exec);
  ASSERT_NE(packaged, "");
  EXPECT_EQ(installed, packaged);
  EXPECT_EQ(installed_exec, "ExecStart=" + RealPath(NIMBARD_PATH));

  if (RunCommand("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  CommandResult verify = RunCommandLine("systemd-analyze verify " + unit);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
  CommandResult security = RunCommandLine("systemd-analyze security --offline=yes --no-pager " + unit);
  EXPECT_EQ(security.status, 0) << security.output;
  std::smatch level;
  ASSERT_TRUE(std::regex_search(security.output, level,
                                std::regex("Overall exposure level for DNSserver\\.service: "
                                           "([0-9]+\\.[0-9])")))
      << security.output;
  EXPECT_LE(std::stod(level[1]), 3.0) << security.output;
}

// Command 49 over the control socket at path: whether the server wrote it.
bool WriteSettingThroughServer(const std::string& path, const std::string& section, const std::string& key,
                               const std::string& value) {
  int fd = ConnectControlSocket(path);
  if (fd < 0) return false;
  ControlMessage m{};
  m.Code = kCmdWriteSetting;
  size_t at = 0;
  for (const std::string* text : {&section, &key, &value}) {
    m.Payload[at++] = static_cast<uint8_t>(text->size() + 1);
    memcpy(m.Payload + at, text->c_str(), text->size() + 1);
    at += text->size() + 1;
  }
  long n = ControlTransact(fd, &m, kControlHeaderSize + at, sizeof m);
  close(fd);
  return n >= static_cast<long>(kControlHeaderSize) && m.Code == kControlOk && m.Size == 1;
}

// The unit's way of running: an own user holding only CAP_NET_BIND_SERVICE
// and CAP_NET_ADMIN, on port 53, the settings folder and the control
// socket's folder its own, clients reaching the socket through a link. Root
// writes the settings file through the server and directly, one after the
// other: neither takes the lock or the file from the other.
TEST(ServiceUnitTest, ServerRunsAsItsOwnUserWithTwoCapabilities) {
  if (RunCommand("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not installed";
  PeerNetns netns("vu", {});
  ASSERT_TRUE(netns.ok());
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.path().c_str(), kServiceUid, kServiceGid), 0);
  std::string run = dir.File("run");
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(chown(run.c_str(), kServiceUid, kServiceGid), 0);
  std::string socket = run + "/veltrin_dns_server";
  std::string link = dir.File("veltrin_dns_server");
  ASSERT_EQ(symlink(socket.c_str(), link.c_str()), 0);

  WriteTextFile(dir.File("name.db"),
                "$ORIGIN home.lan.\n"
                "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 300\n"
                "@\tNS\tns1\n"
                "ns1\tA\t127.0.0.1\n"
                "pc\tA\t192.168.0.5\n");
  ServerProcess server(dir, "Domain=home.lan\n", 53);
  std::string settings = dir.File("quorin.conf");
  // It may hold keys: a mode that is not for everyone, and it must stay so.
  for (const std::string& file : {settings, dir.File("name.db")}) {
    ASSERT_EQ(chown(file.c_str(), kServiceUid, kServiceGid), 0);
  }
  ASSERT_EQ(chmod(settings.c_str(), 0640), 0);
  server.InNetns(netns.name());
  server.RunThrough({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "--inh-caps=+net_bind_service,+net_admin", "--ambient-caps=+net_bind_service,+net_admin",
                     "--bounding-set=-all,+net_bind_service,+net_admin"});
  ASSERT_TRUE(server.Start({"VELTRIN_PIPE=" + socket})) << server.Log();
  std::string status = ReadTextFile("/proc/" + std::to_string(server.pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  // CAP_NET_BIND_SERVICE (10) and CAP_NET_ADMIN (12), nothing else.
  EXPECT_NE(status.find("\nCapEff:\t0000000000001400\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapBnd:\t0000000000001400\n"), std::string::npos) << status;
  EXPECT_EQ(server.Dig("+short pc.home.lan A").output, "192.168.0.5\n") << server.Log();
  EXPECT_TRUE(S_ISSOCK(StatOf(socket).st_mode));

  std::string rivlet = "env VELTRIN_PIPE=" + link + " VELTRIN_CONFIG=" + settings + " " RIVLET_PATH;
  EXPECT_TRUE(WriteSettingThroughServer(link, "Access", "0", "Q Z U,*")) << server.Log();
  CommandResult direct = RunCommandLine(rivlet + " ns1.home.lan setdefault");
  EXPECT_EQ(direct.status, 1) << direct.output;
  EXPECT_TRUE(WriteSettingThroughServer(link, "Access", "1", "Q,127.0.0.1")) << server.Log();
  std::string text = ReadTextFile(settings);
  for (const char* line : {"\nServer=ns1.home.lan\n", "\n0=Q Z U,*\n", "\n1=Q,127.0.0.1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  struct stat st = StatOf(settings);
  EXPECT_EQ(st.st_uid, kServiceUid);
  EXPECT_EQ(st.st_gid, kServiceGid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  st = StatOf(settings + ".lock");
  EXPECT_EQ(st.st_uid, kServiceUid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(server.Stop(), 0) << server.Log();

  // A server started on the link's own path (a root run without
  // VELTRIN_PIPE, after the service's folder went) replaces the stale link
  // and serves there; the link's target is not touched.
  unlink(socket.c_str());
  ASSERT_EQ(rmdir(run.c_str()), 0);
  TempDir root_dir;
  WriteTextFile(root_dir.File("name.db"), ReadTextFile(dir.File("name.db")));
  ServerProcess root_server(root_dir, "Domain=home.lan\n");
  ASSERT_TRUE(root_server.Start({"VELTRIN_PIPE=" + link})) << root_server.Log();
  EXPECT_TRUE(S_ISSOCK(StatOf(link).st_mode));
  EXPECT_FALSE(FileExists(run));
  EXPECT_TRUE(WriteSettingThroughServer(link, "Access", "0", "Q,*")) << root_server.Log();
  EXPECT_NE(ReadTextFile(root_dir.File("quorin.conf")).find("\n0=Q,*\n"), std::string::npos);
}

}  // namespace
