// nimbard: the DNS server. "-debug" runs it in the console, "-install" and
// "-remove" manage its systemd service, "-webpasswd NAME" sets a web panel
// login, "-t [FILE]" checks a configuration; anything else is the service
// run.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/system_info.h"
#include "common/version.h"
#include "server/engine/access_list.h"
#include "server/net/listeners.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/net/request_io.h"
#include "platform/control_socket.h"
#include "server/config/configuration.h"
#include "server/service/control_server.h"
#include "server/service/folder_check.h"
#include "server/gateway/gateway_control.h"
#include "server/service/leftover_files.h"
#include "server/service/metrics_endpoint.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "server/service/save_timer.h"
#include "server/service/service_control.h"
#include "server/service/settings_check.h"
#include "server/service/web_password.h"
#include "server/watch/watch_thread.h"
#include "server/zone/server_start.h"
#include "server/zone/zone_transfer.h"
#include "server/zone/interface_names.h"
#include "server/zone/notify_thread.h"

namespace {

void OnStopSignal(int) {
  // Only async-signal-safe work here: set the flag and wake the loop.
  StopServer();
}

void OnConsoleInterrupt(int) {
  static const char kLine[] = "Stopping DNS Server.\n";
  if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) {
    // nothing to do about a closed console
  }
  StopServer();
}

void InstallSignals(bool console) {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = console ? OnConsoleInterrupt : OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

// The server from start to orderly stop, on this thread.
int RunServer(int argc, char** argv) {
  if (!IsProcessAdmin()) return 0;
  // A settings file that cannot be read fails the start (the service
  // fails) rather than serving on defaults.
  if (!LoadStartupSettings()) return 1;
  LoadAccessList();
  for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
    if (strcasecmp(argv[i], "-debug") == 0) LogMode.store(2);
  }
  OpenLog(Config().paths.LogDir);
  LOG(1, "%s %s %s\n", "Veltrin DNS Server", kProductVersion);
  WarnAboutExposedFolders();
  LogSettingsProblems();
  // Once more now that the log is open: entries that do not parse are
  // reported there.
  LoadAccessList();
  LoadKeys("Quorin");
  RemoveLeftoverFilesAtStart();  // before the zone, cache and block lists can save
  StartServer();
  StartAddressWatch();
  // The control socket first: once DNS is answered, rivlet and the panel
  // find the server too.
  if (!StartControlServer()) {
    LOG(1, "%s control socket %s could not be opened\n", ControlSocketPath().c_str());
  }
  // Never in the way of DNS: a port that cannot be bound is only logged.
  MetricsEndpointHandle metrics = StartMetricsEndpoint();
  if (!BindListeners(Config().settings.Port)) StopFlag.store(1);
  if (!StopFlag.load()) {
    StartRouteWatch();
    StartTimerThread();
    StartNotifyThread();
    ReportStatus("READY=1\nSTATUS=Serving");
    ServiceLoop(ZoneTransferTick);
  }
  ReportStatus("STOPPING=1");
  WriteCacheDump();
  SignalTimer();
  StopControlServer();
  metrics.reset();
  JoinRouteWatch();
  JoinAddressWatch();
  JoinNotifyThread();
  WaitForZoneTransfer(2000);
  JoinTimerThread();
  JoinHostsListLoader();
  ClearPendingForwards();
  CloseLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* command = argc > 1 ? argv[1] : "";
  if (strcasecmp(command, "-install") == 0) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    InstallService(path);
    return 0;
  }
  if (strcasecmp(command, "-webpasswd") == 0) {
    if (argc != 3) {
      fprintf(stderr, "usage: nimbard -webpasswd NAME (the password is read from the terminal or standard input)\n");
      return 2;
    }
    return SetWebPassword(argv[2]);
  }
  if (strcmp(command, "-t") == 0) {
    if (argc > 3) {
      fprintf(stderr, "usage: nimbard -t [FILE] (checks the settings file, the zone file and the block lists)\n");
      return 2;
    }
    // Reads only: no log, no lock, no socket.
    LogMode.store(0);
    return RunConfigCheck(argc == 3 ? argv[2] : nullptr);
  }
  if (strcasecmp(command, "-remove") == 0) {
    RemoveService();
    return 0;
  }
  if (strcasecmp(command, "-debug") == 0) {
    DebugFlag.store(true);
    printf("Debugging %s.\n", "DNS Server");
    fflush(stdout);
    InstallSignals(true);
    return RunServer(argc, argv);
  }
  PrintUsage();
  fflush(stdout);
  InstallSignals(false);
  return RunServer(argc, argv);
}
