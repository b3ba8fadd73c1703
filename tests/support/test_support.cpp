/*
 * Ties system state to object lifetime: a folder, an environment variable and a network namespace
 * are set up in constructors and undone in destructors. Folder removal and the namespace commands
 * go through the shell in RunCommand.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

TempDir::TempDir() {
  char tmpl[] = "/tmp/veltrin-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { RunCommand("rm -rf '" + path_ + "'"); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = getenv(name);
  // Unset and empty are kept apart, so the destructor removes the first and restores the second.
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int RunCommand(const std::string& command) {
  int rc = system(command.c_str());
  // A shell ended by a signal has no exit status and gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool RunningAsRoot() { return geteuid() == 0; }

TestNetns::TestNetns() {
  static std::atomic<int> counter{0};
  // The process id separates concurrent test processes, the counter the namespaces within one.
  name_ = "veltrin-t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (!RunningAsRoot()) return;
  ok_ = RunCommand("ip netns add " + name_ + " 2>/dev/null") == 0;
}

TestNetns::~TestNetns() {
  if (ok_) RunCommand("ip netns del " + name_ + " 2>/dev/null");
}

bool TestNetns::Ip(const std::string& args) { return RunCommand("ip -n " + name_ + " " + args) == 0; }

void TestNetns::Run(const std::function<void()>& body) {
  // setns moves only the calling thread, so a short-lived one enters the namespace and the caller
  // stays in its own.
  std::thread worker([&] {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
    close(fd);
    body();
  });
  worker.join();
}
