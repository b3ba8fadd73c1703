// Small fixtures shared by the tests: a temporary folder, environment
// overrides, file helpers and a network namespace of the test's own.
#pragma once
#include <functional>
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);
bool FileExists(const std::string& path);

// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);

// A network namespace made for one test and removed at its end. Run() calls
// a function on a thread that has entered the namespace.
class TestNetns {
 public:
  TestNetns();
  ~TestNetns();
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // "ip -n NAME <args>"
  bool Ip(const std::string& args);
  void Run(const std::function<void()>& body);

 private:
  std::string name_;
  bool ok_ = false;
};

bool RunningAsRoot();
