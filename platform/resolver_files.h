// The system resolver's files, resolv.conf and the hosts file: where they
// are, and one line reader and word splitter for both. Addresses come back
// as text; what counts as an address is the caller's to decide.
#pragma once
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Characters of a line that are kept. The rest of a longer line is dropped,
// never read as a line of its own, where the tail of a comment could pass
// for an entry.
constexpr size_t kMaxResolverLine = 1023;
// "nameserver" words kept from one resolv.conf; the resolver uses the first
// three, the server the first four that are usable addresses.
constexpr size_t kMaxNameserverWords = 64;

struct ResolverLine {
  std::string text;  // without the newline; a CR stays (it is a blank)
  bool cut = false;  // characters past kMaxResolverLine were dropped
};

// The next physical line of file; false at the end of the file.
bool ReadResolverLine(FILE* file, ResolverLine* line);

// $VELTRIN_RESOLV_CONF when set and not empty, else /etc/resolv.conf.
std::string ResolvConfPath();
// $VELTRIN_HOSTS when set and not empty, else /etc/hosts.
std::string HostsFilePath();

struct ResolvConf {
  std::string domain;  // the word of the first "domain" line with one
  std::string search;  // the first word of the first "search" line with one
  // The word of each "nameserver" line, in file order, unchecked; at most
  // kMaxNameserverWords, so a file of endless lines takes bounded memory.
  std::vector<std::string> nameservers;
};

// A keyword counts at the very start of a line and followed by a blank, its
// value is the next word; comment lines never match. Domain words longer
// than 255 characters, and any word the cut of a long line runs through,
// are passed over.
ResolvConf ParseResolvConf(FILE* file);
// False when the file cannot be opened (conf left empty).
bool ReadResolvConf(const std::string& path, ResolvConf* conf);
// The domain a resolv.conf gives: "domain", else the first "search" word.
const std::string& ResolvDomain(const ResolvConf& conf);

struct HostsLine {
  std::string address;             // the first word, unchecked
  std::vector<std::string> names;  // the words behind it
  bool cut = false;                // the line ran long; a word cut through is left out
};

// Calls each for every line of the hosts file that has an address word,
// until it returns false. "#" starts a comment anywhere on a line. False when
// the file cannot be opened.
bool ReadHostsFile(const std::string& path, const std::function<bool(const HostsLine&)>& each);
