// Quorin: the control panel of the DNS server.
#include <QApplication>
#include <QLocalServer>
#include <QLocale>
#include <clocale>
#include <cstring>
#include <strings.h>

#include "common/control_message.h"
#include "common/system_info.h"
#include "panel/gateway_monitor.h"
#include "panel/language.h"
#include "panel/main_window.h"
#include "panel/panel_state.h"
#include "panel/control_client.h"
#include "panel/single_instance.h"

namespace {

MainWindow* Window = nullptr;

void RaiseWindow() {
  if (Window != nullptr) Window->BringToFront();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The loop must outlive a window hidden behind its tray icon, so it ends through the quit call
  // in MainWindow::Destroy instead.
  app.setQuitOnLastWindowClosed(false);
  Panel.program_dir = QCoreApplication::applicationDirPath().toStdString() + "/";

  QLocalServer* instance = nullptr;
  // Comes before the settings and the window, so a second start leaves without touching the
  // server. RaiseWindow does nothing while Window is still null.
  if (!ClaimSingleInstance(&app, &instance, RaiseWindow)) return 0;

  // Stops at the first argument without a leading dash, so in "x -iconic" the option is not seen.
  for (int i = 1; i < argc && argv[i][0] == '-'; i++)
    if (strcasecmp(argv[i], "-iconic") == 0) Panel.start_iconic = true;

  LoadLanguage();
  setlocale(LC_TIME, "");
  Panel.is_administrator = IsAdminToken(nullptr) == 1;
  const int status =
      QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), &Panel.settings, sizeof Panel.settings);

  MainWindow window;
  Window = &window;
  window.BuildMenus();
  if (status < 0) window.bottom_bar()->SetText(LoadQText(14, "ERROR_PIPE", 63));
  if (!Panel.start_iconic) window.show();
  window.Start();
  int code = app.exec();
  // Cleared while the window still exists, so a late RaiseWindow cannot reach a destroyed object.
  Window = nullptr;
  StopGatewayMonitor();
  CloseServerConnection();
  return code;
}
