// The block-list files: the input is read as hosts.blk when its first byte
// is odd, else as domains.blk, from the data folder. Checks what the lists
// promise: stored texts are normalised, plain runs sorted without
// duplicates, every entry finds itself, and what the server writes reads
// back as the same list.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/block_entry.h"
#include "server/store/name_blocking.h"
#include "server/config/configuration.h"

namespace {

std::string MakeFolder() {
  char tmpl[] = "/dev/shm/block-lists-fuzz-XXXXXX";
  char fallback[] = "/tmp/block-lists-fuzz-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) dir = mkdtemp(fallback);
  if (dir == nullptr) abort();
  return std::string(dir) + "/";
}

const std::string kFolder = MakeFolder();
const char* const kFiles[] = {"domains.blk", "domains.old", "domains.tmp", "hosts.blk", "hosts-s.blk", "hosts-s.tmp"};

void RemoveFiles() {
  for (const char* f : kFiles) unlink((kFolder + f).c_str());
}

// Removes the folder when the fuzzer exits; each run leaves it empty.
struct FolderCleanup {
  ~FolderCleanup() {
    RemoveFiles();
    rmdir(kFolder.c_str());
  }
} cleanup;

void WriteFile(const char* name, const uint8_t* data, size_t size) {
  FILE* f = fopen((kFolder + name).c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

std::vector<std::string> Walk(BlockLists& lists, int list) {
  std::vector<std::string> texts;
  uint8_t buffer[kBlockEntryCopySize];
  uint64_t cursor = 0;
  const uint64_t* at = nullptr;
  for (;;) {
    size_t n = lists.CopyEntry(list, at, false, buffer, sizeof buffer);
    if (n == 0) break;
    BlockEntry head;
    memcpy(&head, buffer + 8, sizeof head);
    const char* text = reinterpret_cast<const char*>(buffer + 8 + offsetof(BlockEntry, Text));
    if (strlen(text) + 24 != n) abort();
    texts.emplace_back(text);
    if (head.Next == 0) break;
    cursor = head.Next;
    at = &cursor;
  }
  return texts;
}

int Reversed(const std::string& a, const std::string& b) {
  size_t i = a.size(), j = b.size();
  while (i > 0 && j > 0) {
    int d = static_cast<signed char>(a[--i]) - static_cast<signed char>(b[--j]);
    if (d != 0) return d;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

bool IsPattern(const std::string& t) { return t.find_first_of("*+?") != std::string::npos; }

void CheckText(const std::string& t) {
  if (t.empty() || t.size() > 255 || t.back() == '.') abort();
  for (char c : t) {
    if ((c >= 'A' && c <= 'Z') || c == ' ' || c == '\t' || c == '\r' || c == '\n') abort();
  }
}

// Plain entries first, strictly ascending; each one blocks itself.
void CheckPlainRun(BlockLists& lists, const std::vector<std::string>& texts, bool hosts) {
  bool in_patterns = false;
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& t = texts[i];
    CheckText(t);
    int n = static_cast<int>(t.size());
    if (hosts) {
      if (lists.FindHost(t.data(), n) == 0) abort();
    } else if (IsPattern(t)) {
      in_patterns = true;
      continue;
    } else if (in_patterns || lists.FindDomain(t.data(), n) == 0) {
      abort();
    }
    if (i > 0 && Reversed(texts[i - 1], t) >= 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetConfiguration();
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", kFolder.c_str());
  });
  BlockLists lists;
  // One list per input: every load and save costs a dozen system calls.
  if (size > 0 && (data[0] & 1)) {
    WriteFile("hosts.blk", data, size);
    lists.LoadHostsList();
    std::vector<std::string> hosts = Walk(lists, kHostsBlockList);
    CheckPlainRun(lists, hosts, true);
    // The sorted copy, when one was written, loads as the same list.
    if (access((kFolder + "hosts-s.blk").c_str(), F_OK) == 0) {
      lists.LoadHostsList();
      if (Walk(lists, kHostsBlockList) != hosts) abort();
    }
  } else {
    WriteFile("domains.blk", data, size);
    lists.LoadDomainList();
    std::vector<std::string> domains = Walk(lists, 2);
    CheckPlainRun(lists, domains, false);
    // A saved domain list reads back unchanged.
    if (lists.AddDomainEntry("marker.fuzz.invalid") == 1) {
      domains = Walk(lists, 2);
      if (lists.SaveDomainList() != 1) abort();
      lists.LoadDomainList();
      if (Walk(lists, 2) != domains) abort();
    }
  }
  RemoveFiles();
  return 0;
}
