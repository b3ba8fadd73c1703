// A large downloaded block list stand-in: random names of three or four
// labels, in no order, as "0.0.0.0 name" lines.
#pragma once
#include <cstdio>
#include <random>
#include <string>

inline std::string RandomHostsLabel(std::mt19937_64& random, int min, int max) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int n = std::uniform_int_distribution<int>(min, max)(random);
  std::string s;
  for (int i = 0; i < n; i++) s += kChars[random() % 36];
  return s;
}

// Writes count names to path (seed 1, so every run writes the same file).
// *probe gets the name written at index count / 2. False when the file
// cannot be created.
inline bool WriteRandomHostsFile(const std::string& path, long count, std::string* probe) {
  static const char* const kSuffixes[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz"};
  std::mt19937_64 random(1);
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "# generated block list\n127.0.0.1 localhost\n");
  for (long i = 0; i < count; i++) {
    std::string name =
        RandomHostsLabel(random, 3, 12) + "." + RandomHostsLabel(random, 4, 14) + "." + kSuffixes[random() % 8];
    if (random() % 3 == 0) name = RandomHostsLabel(random, 2, 8) + "." + name;
    if (i == count / 2) *probe = name;
    fprintf(f, "0.0.0.0 %s\n", name.c_str());
  }
  return fclose(f) == 0;
}
