// An office-sized zone for benches and whole-program tests: two apex NS
// records with their addresses, then `count` records in a fixed mix (half
// A, the rest AAAA, CNAME, MX and SRV), every alias and mail or service
// target a host of the zone, so named-checkzone and knot take the file as
// it is. The text is plain master-file form.
#pragma once
#include <cstdio>
#include <string>

struct BigZoneCounts {
  long a = 0, aaaa = 0, cname = 0, mx = 0, srv = 0, ns = 0;
  long total() const { return a + aaaa + cname + mx + srv + ns; }
};

// Record i's line (owner relative to the domain). Hosts are "h<i>"; the
// other kinds point at the host written ten lines before them.
inline std::string BigZoneLine(long i, BigZoneCounts* counts) {
  char line[160];
  long host = i - i % 10;  // every tenth line is an A record of "h<host>"
  switch (i % 10) {
    case 0:
    case 2:
    case 4:
    case 6:
    case 8:
      snprintf(line, sizeof line, "h%ld\tA\t10.%ld.%ld.%ld\n", i, (i >> 16) & 255, (i >> 8) & 255, i & 255);
      counts->a++;
      break;
    case 1:
    case 7:
      snprintf(line, sizeof line, "h%ld\tAAAA\tfd00::%lx:%lx\n", host, i >> 16, i & 0xFFFF);
      counts->aaaa++;
      break;
    case 3:
    case 9:
      snprintf(line, sizeof line, "c%ld\tCNAME\th%ld\n", i, host);
      counts->cname++;
      break;
    case 5:
      snprintf(line, sizeof line, "m%ld\tMX\t%ld\th%ld\n", i, 10 + i % 7, host);
      counts->mx++;
      break;
    default:  // never reached; keeps the compiler sure line is set
      line[0] = '\0';
      break;
  }
  // Every 50th record is a service record in place of its alias.
  if (i % 50 == 3) {
    counts->cname--;
    snprintf(line, sizeof line, "_s%ld._tcp\tSRV\t0\t%ld\t%ld\th%ld\n", i, i % 100, 1000 + i % 60000, host);
    counts->srv++;
  }
  return line;
}

// Writes the zone file; false when it cannot be written.
inline bool WriteBigZone(const std::string& path, const std::string& domain, long count, BigZoneCounts* counts,
                         uint32_t serial = 1) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  *counts = BigZoneCounts{};
  fprintf(f, "$ORIGIN %s.\n$TTL 3600\n", domain.c_str());
  fprintf(f, "@\t3600\tSOA\tns1.%s.\thostmaster.%s.\t%u 36000 7200 72000 3600\n", domain.c_str(), domain.c_str(),
          serial);
  fprintf(f, "@\tNS\tns1\n@\tNS\tns2\nns1\tA\t10.255.0.1\nns2\tA\t10.255.0.2\n");
  counts->ns = 2;
  counts->a = 2;
  for (long i = 0; i < count - 4; i++) fputs(BigZoneLine(i, counts).c_str(), f);
  return fclose(f) == 0;
}
