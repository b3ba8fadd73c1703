// UPDATE messages against a small zone, reloaded for every input so that
// runs reproduce; the zone file goes to a tmpfs folder removed at exit.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/dns_message.h"
#include "common/tsig.h"
#include "server/engine/metrics_counters.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/engine/query_processor.h"
#include "server/engine/statistics.h"

namespace {

// mkdtemp replaces the X's in place, so this must be a writable array; RemoveFolder later reads
// the finished name from it.
char folder[] = "/dev/shm/process-update-fuzz-XXXXXX";

// rmdir removes only an empty folder, so the files inside go first.
void RemoveFolder() {
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        unlink((std::string(folder) + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(folder);
}

bool Prepare() {
  if (mkdtemp(folder) == nullptr) abort();
  atexit(RemoveFolder);
  EditConfig(
      [&](ServerConfig& config) { snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", folder); });
  return true;
}

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  (void)ParseIPv4(text, &a);
  return a;
}

void LoadZone(ZoneDatabase& zone) {
  ClearZone(zone);
  SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0);
  AddRecord(zone, kTypeNS, "home.lan", 0, 0, 0, "ns1.home.lan", 0);
  AddRecord(zone, kTypeA, "ns1.home.lan", 0, Ip("192.168.0.1"), 0, nullptr, 0);
  AddRecord(zone, kTypeA, "pc.home.lan", 0, Ip("192.168.0.5"), 0, nullptr, 0);
  AddRecord(zone, kTypeMX, "pc.home.lan", 0, 10, 0, "mail.home.lan", 0);
  AddRecord(zone, kTypeCNAME, "www.home.lan", 0, 0, 0, "pc.home.lan", 0);
  AddRecord(zone, kTypeSRV, "_sip._udp.home.lan", 0, 1 << 16 | 2, 5060, "pc.home.lan", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool prepared = Prepare();
  (void)prepared;
  if (size < kDnsHeaderSize || size > 65535) return 0;
  GuardedZone zone;
  LoadZone(*zone.Lock());
  // Exact-size heap copies so any overread is caught.
  auto* request = static_cast<uint8_t*>(malloc(size));
  auto* reply = static_cast<uint8_t*>(malloc(size));
  memcpy(request, data, size);
  // Always an UPDATE query, from loopback (every right).
  request[2] = static_cast<uint8_t>((request[2] & 0x87) | 5 << 3);
  request[2] &= 0x7F;
  ServerStatistics statistics{};
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  MetricsCounters metrics;  // the counting reads the request and reply too
  EngineState state{&zone, &cache, &negative, &blocks, &statistics, &metrics};
  RequestInfo info{IpFromIPv4(htonl(INADDR_LOOPBACK)), Transport::kUdp, {true, true, true}};
  RequestOutcome outcome =
      ProcessRequest(state, info, reply, static_cast<int>(size), nullptr, request, static_cast<int>(size));
  // An unsigned update's reply is the update echoed; a signed one's is
  // shorter (an error) or carries the TSIG within the same buffer.
  TsigRecord tsig;
  bool signed_request = FindTsig(data, size, &tsig) != TsigFind::kAbsent;
  if (outcome.action != RequestAction::kReply) abort();
  if (signed_request ? outcome.length < kDnsHeaderSize || outcome.length > static_cast<int>(size)
                     : outcome.length != static_cast<int>(size)) {
    abort();
  }
  // Update surgery must leave the index in step with the list.
  if (!ZoneIndexMatches(*zone.Lock(), ZoneList::kLive)) abort();
  free(reply);
  free(request);
  ClearZone(*zone.Lock());
  return 0;
}
