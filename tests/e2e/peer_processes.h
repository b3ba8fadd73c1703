// Real DNS programs run beside the server by whole-program tests: a network
// namespace of the test's own, daemons inside it, glibc lookups through it,
// and small helpers for reading what those programs print.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/server_process.h"

std::vector<std::string> Split(const std::string& text, const std::string& separator);
std::string Tail(const std::string& text, size_t count = 2500);
// ASCII letters in lower case (dig prints names as they were written).
std::string Lower(std::string text);
std::string FirstLines(const std::string& text, int count);
// The lines of a tool's output that hold one of the words.
std::string LinesWith(const std::string& text, const std::vector<std::string>& words);
// "got 3 of 40 addresses; missing: ...; not expected: ..."
std::string Difference(const std::set<std::string>& got, const std::set<std::string>& expected);

// A server program run in the test's namespace through "ip netns exec", in a
// process group of its own (dnsmasq forks for TCP clients).
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  void Start(const std::string& netns, const std::vector<std::string>& command, const std::string& log);
  void Stop();
  bool Running();
  std::string Log() const { return Tail(ReadTextFile(log_)); }
  std::string WholeLog() const { return ReadTextFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// A network namespace made for one test: loopback up with the addresses the
// servers listen on, and /etc/netns/NAME/ files so that "ip netns exec"
// gives glibc a resolv.conf naming our server (and plain "files dns" host
// lookups whatever the machine uses). Namespaces left behind by an earlier
// run of the same prefix that was killed are removed first.
class PeerNetns {
 public:
  PeerNetns(const std::string& prefix, const std::vector<std::string>& addresses);
  ~PeerNetns();
  PeerNetns(const PeerNetns&) = delete;
  PeerNetns& operator=(const PeerNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // A file of /etc as the namespace's programs see it (resolv.conf, hosts).
  std::string EtcFile(const std::string& name) const { return etc_ + "/" + name; }

  // A command line inside the namespace, with its /etc files in place.
  CommandResult Exec(const std::string& command, int timeout_seconds = 10) const;
  // Runs body on a thread inside the namespace: what it forks stays there.
  void Run(const std::function<void()>& body) const;

 private:
  static void RemoveLeftovers(const std::string& prefix);

  std::string name_, etc_;
  bool added_ = false, ok_ = false;
};

// A folder for named: where Debian's AppArmor profile lets it read and
// write, when that folder exists.
class NamedDir {
 public:
  NamedDir();
  ~NamedDir();
  NamedDir(const NamedDir&) = delete;
  NamedDir& operator=(const NamedDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Lookup {
  int status = -1;
  std::string output;
  std::set<std::string> addresses;
  std::chrono::milliseconds took{0};
};

// "getent DATABASE NAME" in the namespace: glibc's resolver against the
// servers its resolv.conf names.
Lookup Getent(const PeerNetns& netns, const std::string& database, const std::string& name);
