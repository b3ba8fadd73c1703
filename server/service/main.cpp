// nimbard: the DNS server. "-debug" runs it in the console.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

#include "common/system_info.h"
#include "server/service/configuration.h"
#include "server/service/logging.h"

namespace {

volatile sig_atomic_t StopRequested = 0;

void OnStopSignal(int) { StopRequested = 1; }

void PrintUsage() {
  const char* name = "Nimbard";
  printf("%s -install     to install the service\n", name);
  printf("%s -remove      to remove the service\n", name);
  printf("%s -debug       to run the service as a console application\n", name);
}

int RunServer(int argc, char** argv) {
  if (!IsProcessAdmin()) return 0;
  LoadStartupSettings();
  for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
    if (strcasecmp(argv[i], "-debug") == 0) LogMode.store(2);
  }
  OpenLog(Paths.LogDir);
  LOG(1, "%s %s %s\n", "Veltrin DNS Server", "2.0.18");
  // The listeners and the main loop come with the query engine; until then
  // the frame waits for its stop signal.
  while (!StopRequested) pause();
  CloseLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  if (argc > 1 && strcasecmp(argv[1], "-debug") == 0) {
    DebugFlag.store(true);
    printf("Debugging %s.\n", "DNS Server");
    fflush(stdout);
    sigaction(SIGINT, &sa, nullptr);
    int rc = RunServer(argc, argv);
    if (StopRequested) printf("Stopping %s.\n", "DNS Server");
    return rc;
  }
  PrintUsage();
  return 0;
}
