// Pictures of the panel's windows for a look by eye: the main window with
// the database view and every dialog, each saved as <dir>/<name>.png.
// Run by scripts/panel-screenshot against a running server; not a test.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>
#include <functional>

#include "common/control_message.h"
#include "common/system_info.h"
#include "panel/access_list_dialog.h"
#include "panel/domain_dialogs.h"
#include "panel/language.h"
#include "panel/log_viewer.h"
#include "panel/main_window.h"
#include "panel/panel_state.h"
#include "panel/control_client.h"
#include "panel/preferences_sheet.h"
#include "panel/statistics_dialog.h"

namespace {

// Runs the event loop until a single-shot timer runs out, so that queued show, layout and paint
// events are handled before the caller goes on. A plain sleep would leave them waiting.
void Settle(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  while (timer.isActive()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The widget has to be shown and settled before grab(), which draws the widget itself into the
// pixmap, so windows lying over it do not get into the picture. The directory must exist already:
// save() creates none.
void Save(QWidget* w, const QString& dir, const QString& name) {
  w->show();
  w->raise();
  Settle(400);
  w->grab().save(dir + "/" + name + ".png");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString dir = argc > 1 ? argv[1] : ".";
  QDir().mkpath(dir);
  // applicationDirPath() ends without a slash, so both ways of setting the directory add one for
  // the paths that are appended to it.
  Panel.program_dir = QCoreApplication::applicationDirPath().toStdString() + "/../";
  if (argc > 2) Panel.program_dir = std::string(argv[2]) + "/";
  LoadLanguage();
  Panel.is_administrator = IsAdminToken(nullptr) == 1;
  QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), &Panel.settings, sizeof Panel.settings);

  MainWindow window;
  window.BuildMenus();
  window.resize(620, 360);
  window.StatusPoll(1);
  Save(&window, dir, "main-window");

  {
    // Each dialog lives in its own block and is gone before the next one opens and before the
    // window that is its parent.
    PreferencesSheet sheet(&window);
    auto* tabs = sheet.findChild<QTabWidget*>();
    const char* names[] = {"preferences-general", "preferences-server", "preferences-cache", "preferences-others",
                           "preferences-language"};
    // Names go with tabs by position. The bound of 5 keeps the index inside names if the sheet has
    // more tabs.
    for (int i = 0; tabs != nullptr && i < tabs->count() && i < 5; i++) {
      tabs->setCurrentIndex(i);
      Save(&sheet, dir, names[i]);
    }
  }
  {
    CertificateDialog d(&window);
    Save(&d, dir, "certificate");
  }
  {
    LocalDomainDialog d(&window);
    Save(&d, dir, "local-domain");
  }
  {
    AddEntryDialog d(&window);
    Save(&d, dir, "add-entry");
  }
  {
    BlockDomainDialog d(&window);
    Save(&d, dir, "block-domain");
  }
  {
    AccessListDialog d(&window);
    Save(&d, dir, "security");
  }
  {
    LogViewerDialog d(&window);
    d.resize(700, 320);
    Save(&d, dir, "log-viewer");
  }
  {
    StatisticsDialog d(&window);
    Save(&d, dir, "statistics");
  }
  return 0;
}
