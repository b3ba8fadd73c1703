#include "platform/resolver_files.h"

#include <cstdlib>
#include <iterator>
#include <utility>

namespace {

// The longest domain a 256-byte buffer holds with its terminator.
constexpr size_t kMaxDomainWord = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0'; }

// The words of text in order. With cut, a last word that reaches the end of
// the text may go on behind the cut: it is left out rather than taken short.
std::vector<std::string> SplitWords(const std::string& text, bool cut) {
  std::vector<std::string> words;
  size_t n = text.size();
  for (size_t i = 0;;) {
    while (i < n && IsBlank(text[i])) i++;
    if (i == n) break;
    size_t end = i;
    while (end < n && !IsBlank(text[end])) end++;
    if (cut && end == n) break;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

std::string PathFromEnvironment(const char* name, const char* fallback) {
  const char* path = getenv(name);
  return path != nullptr && path[0] != '\0' ? path : fallback;
}

}  // namespace

bool ReadResolverLine(FILE* file, ResolverLine* line) {
  line->text.clear();
  line->cut = false;
  int c;
  bool any = false;
  while ((c = getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->text.size() < kMaxResolverLine) {
      line->text.push_back(static_cast<char>(c));
    } else {
      line->cut = true;
    }
  }
  return any;
}

std::string ResolvConfPath() { return PathFromEnvironment("VELTRIN_RESOLV_CONF", "/etc/resolv.conf"); }

std::string HostsFilePath() { return PathFromEnvironment("VELTRIN_HOSTS", "/etc/hosts"); }

ResolvConf ParseResolvConf(FILE* file) {
  ResolvConf conf;
  ResolverLine line;
  while (ReadResolverLine(file, &line)) {
    // Keywords sit at the start of the line; indented ones do not count.
    if (line.text.empty() || IsBlank(line.text[0])) continue;
    std::vector<std::string> words = SplitWords(line.text, line.cut);
    if (words.size() < 2) continue;
    const std::string& key = words[0];
    const std::string& value = words[1];
    if (key == "nameserver") {
      if (conf.nameservers.size() < kMaxNameserverWords) conf.nameservers.push_back(value);
    } else if (key == "domain" || key == "search") {
      std::string& slot = key == "domain" ? conf.domain : conf.search;
      if (slot.empty() && value.size() <= kMaxDomainWord) slot = value;
    }
  }
  return conf;
}

bool ReadResolvConf(const std::string& path, ResolvConf* conf) {
  *conf = ResolvConf{};
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  *conf = ParseResolvConf(file);
  fclose(file);
  return true;
}

const std::string& ResolvDomain(const ResolvConf& conf) { return conf.domain.empty() ? conf.search : conf.domain; }

bool ReadHostsFile(const std::string& path, const std::function<bool(const HostsLine&)>& each) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  ResolverLine line;
  HostsLine hosts;
  while (ReadResolverLine(file, &line)) {
    size_t hash = line.text.find('#');
    // A cut inside the comment takes nothing from the words before it.
    bool cut_words = line.cut && hash == std::string::npos;
    if (hash != std::string::npos) line.text.resize(hash);
    std::vector<std::string> words = SplitWords(line.text, cut_words);
    if (words.empty()) continue;
    hosts.address = std::move(words[0]);
    hosts.names.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    hosts.cut = line.cut;
    if (!each(hosts)) break;
  }
  fclose(file);
  return true;
}
