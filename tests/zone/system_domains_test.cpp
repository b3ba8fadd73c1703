/*
 * Checks the two sources of the machine's domain: its host name, with the hosts file as fallback,
 * and the resolver file. The host name belongs to a UTS namespace, so HostDomainAs forks a child
 * that renames the host and sends the domain back through a pipe. Environment variables point the
 * readers at files in a temporary directory.
 */
#include "server/zone/system_domains.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace {

// ReadHostDomain in a child named host in a UTS namespace of its own; "!"
// when the child could not be set up.
std::string HostDomainAs(const char* host) {
  int fds[2];
  if (pipe(fds) != 0) return "!";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host, strlen(host)) != 0) _exit(3);
    char domain[256];
    int n = ReadHostDomain(domain);
    // The returned length must match the text. An empty domain writes 0 bytes and still counts as
    // success.
    bool ok = n == static_cast<int>(strlen(domain)) && write(fds[1], domain, n) == n;
    _exit(ok ? 0 : 1);
  }
  // The parent must drop its write end, or the read loop would not see the end of the pipe.
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "!";
}

TEST(SystemDomainsTest, HostDomainFromTheNameOrTheHostsLineNamingTheHost) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to name the host in a UTS namespace";
  TempDir dir;
  ScopedEnv hosts_env("VELTRIN_HOSTS", dir.File("hosts"));
  struct Case {
    const char* title;
    const char* host;
    std::string hosts;
    std::string domain;
  };
  // In the third case only the last hosts line but one matters: pc10 is another host, pc1x does
  // not match, and the first full name wins, with its case kept and its final dot dropped.
  const Case cases[] = {
      {"a dotted host name needs no file", "pc1.corp.example.", "", "corp.example"},
      {"no file", "pc1", "", ""},
      {"the line must name the host itself", "pc1",
       "10.0.0.1 pc1.other.example\n"
       "10.0.0.2 pc10 pc10.wrong.example\n"
       "10.0.0.3 PC1 alias pc1x.bad.example PC1.Home.Lan. pc1.late.example # pc1.c.example\n"
       "10.0.0.4 pc1 pc1.second.example\n",
       "Home.Lan"},
      {"commented names do not count", "pc1",
       "#10.0.0.1 pc1 pc1.a.example\n10.0.0.2 pc1 #pc1.b.example\n10.0.0.3 pc1\tpc1.c.example\r\n", "c.example"},
      {"the tail of a long line is no line", "pc1", "#" + std::string(1022, 'c') + "10.0.0.9 pc1 pc1.tail.example\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::remove(dir.File("hosts").c_str());
    if (!c.hosts.empty()) WriteTextFile(dir.File("hosts"), c.hosts);
    EXPECT_EQ(HostDomainAs(c.host), c.domain);
  }
}

TEST(SystemDomainsTest, ResolverDomainFillsTheBuffer) {
  TempDir dir;
  ScopedEnv resolv("VELTRIN_RESOLV_CONF", dir.File("resolv.conf"));
  // Stale text shows that a missing file empties the buffer.
  char domain[256] = "stale";
  EXPECT_EQ(ReadResolverDomain(domain), 0) << "no file";
  EXPECT_STREQ(domain, "");
  WriteTextFile(dir.File("resolv.conf"), "search s.example\ndomain d.example\n");
  EXPECT_EQ(ReadResolverDomain(domain), 9);
  EXPECT_STREQ(domain, "d.example");
  // 255 characters and the terminator fill the 256 bytes exactly.
  const std::string longest(255, 'x');
  WriteTextFile(dir.File("resolv.conf"), "search " + longest + "\n");
  EXPECT_EQ(ReadResolverDomain(domain), 255);
  EXPECT_EQ(domain, longest);
}

}  // namespace
