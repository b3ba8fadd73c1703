/*
 * Runs the panel's main window around a one-second timer: Tick queues a StatusPoll, which reads
 * the server's settings, rebuilds the menus when the status has changed and refills the list when
 * asked to. Menu, context and tray entries all arrive in Command by number. Commands that alter
 * records set Panel.refresh_countdown, and the polls that follow refill the list until it has run
 * down to zero. View mode, settings, sort direction and gateway state are shared through the
 * global Panel. BuildMenus loads the texts and creates the menus, so it comes before Start;
 * Destroy ends the cycle and the program.
 */
#include "panel/main_window.h"

#include <time.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/control_message.h"
#include "panel/about_box.h"
#include "panel/dialogs.h"
#include "panel/gateway_monitor.h"
#include "panel/icons.h"
#include "panel/language.h"
#include "panel/panel_state.h"
#include "panel/panel_window.h"
#include "panel/control_client.h"
#include "panel/record_rows.h"

namespace {

// The lowest int, which no real coordinate uses, stands for a position that was never saved. The
// placement check in the constructor turns it into 0.
constexpr int kAbsent = static_cast<int>(0x80000000u);

// The one main window, for the dialogs' requests.
MainWindow* TheWindow = nullptr;
// Column 0 of a list item holds its record's handle under this role. Sorting, removing and
// modifying identify the record by it and not by the row number.
constexpr int kHandleRole = Qt::UserRole;

QString MenuLabel(const char* key, const char* text) {
  std::string value = MenuText(key);
  return QString::fromStdString(value.empty() ? std::string(text) : value);
}

long long Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec;
}

}  // namespace

TextBar::TextBar(QWidget* parent) : QStatusBar(parent) {
  left_ = new QLabel(this);
  right_ = new QLabel(this);
  addWidget(left_, 1);
  addPermanentWidget(right_);
}

// Splits at the first double tab: " 5 entries\t\tmode" puts " 5 entries" on the left and "mode" on
// the right. Without a double tab the right label is emptied, so no earlier text stays behind.
// text_ keeps the string unsplit.
void TextBar::SetText(const QString& text) {
  text_ = text;
  int tabs = text.indexOf("\t\t");
  left_->setText(tabs < 0 ? text : text.left(tabs));
  right_->setText(tabs < 0 ? QString() : text.mid(tabs + 2));
}

void ShowControlError() {
  if (TheWindow != nullptr) TheWindow->ShowControlError();
}

// The refill is queued, so the list is still unchanged when this returns.
void PostListRefill() {
  if (TheWindow != nullptr) TheWindow->PostRefill();
}

void RebuildMainMenus() {
  if (TheWindow != nullptr) TheWindow->BuildMenus();
}

// Leaves the menus and column headings to BuildMenus and the running of the timer to Start, so a
// new window is not usable until both have been called.
MainWindow::MainWindow() {
  TheWindow = this;
  setWindowIcon(ProgramIcon());
  setMinimumSize(250, 200);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  top_bar_ = new TextBar(central);
  top_bar_->setObjectName("1007");
  top_bar_->setSizeGripEnabled(false);
  list_ = new QTreeWidget(central);
  list_->setColumnCount(4);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->header()->setSectionsClickable(true);
  list_->header()->setStretchLastSection(false);
  list_->resize(500, 300);
  layout->addWidget(top_bar_);
  layout->addWidget(list_, 1);
  setCentralWidget(central);
  bottom_bar_ = new TextBar(this);
  bottom_bar_->setObjectName("1004");
  setStatusBar(bottom_bar_);

  connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    // Ends pending refills, which write the rows in the order FillRows delivers them and could
    // undo the sort.
    Panel.refresh_countdown = 0;
    // The direction flips with each click, also when another column is clicked than before.
    Panel.sort_descending = !Panel.sort_descending;
    SortByColumn(column);
  });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    if (list_->selectedItems().isEmpty() || context_menu_ == nullptr) return;
    activateWindow();
    context_menu_->popup(list_->viewport()->mapToGlobal(at));
  });
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    // Log-off or shutdown: the icon must not outlive the session.
    delete tray_;
    tray_ = nullptr;
    tray_present_ = false;
  });

  // Placement: a saved position is used only when it lies on the screen.
  tray_setting_ = ReadUserSetting("TrayIcon", 1);
  int left = ReadUserSetting("left", kAbsent);
  int top = ReadUserSetting("top", kAbsent);
  int width = std::max(ReadUserSetting("width", 500), minimumWidth());
  int height = std::max(ReadUserSetting("height", 300), minimumHeight());
  QRect screen =
      QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 800, 600);
  // One unsigned comparison tests both ends. On a screen 1920 wide, -5 becomes 0 and passes, 1914
  // becomes 1919 and passes, 1915 becomes 1920 and is reset to 0. Values below -5 wrap to huge
  // numbers and are reset too, as is kAbsent, which gives 2147483653.
  if (static_cast<unsigned>(left) + 5u >= static_cast<unsigned>(screen.width())) left = 0;
  if (static_cast<unsigned>(top) + 5u >= static_cast<unsigned>(screen.height())) top = 0;
  move(left, top);
  resize(width, height);
  setWindowTitle(QString::fromStdString(Language.title));

  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &MainWindow::Tick);
}

MainWindow::~MainWindow() {
  if (TheWindow == this) TheWindow = nullptr;
  // After Destroy the tray icon and the connection are already gone; this branch serves a window
  // that ends without it.
  if (!destroyed_) {
    delete tray_;
    CloseServerConnection();
  }
}

void MainWindow::Start() {
  timer_->start();
  StartGatewayMonitor();
  // Fills the list as soon as the event loop runs, without waiting a second for the first tick.
  PostStatusPoll(1);
}

QAction* MainWindow::AddCommand(QMenu* menu, int command, const char* key, const char* text) {
  QAction* action = menu->addAction(MenuLabel(key, text));
  // The number doubles as the object name, by which findChild later finds the action to check,
  // disable or relabel it. It must therefore stay the decimal form of the command.
  action->setObjectName(QString::number(command));
  connect(action, &QAction::triggered, this, [this, command] { Command(command); });
  return action;
}

// Builds everything anew from Panel, so it may be called again whenever language, settings or
// server status change. Replacements are complete before the old menus are given up.
void MainWindow::BuildMenus() {
  texts_.entries = LoadQText(11, "ENTRIES", 63);
  texts_.mode = LoadQText(62, "MODE", 63);
  texts_.ready = LoadQText(12, "READY", 63);
  texts_.error_pipe = LoadQText(14, "ERROR_PIPE", 63);
  texts_.error_init = LoadQText(15, "ERROR_INIT", 127);

  auto* bar = new QMenuBar(this);
  QMenu* file = bar->addMenu(MenuLabel("FILE", "&File"));
  file->setObjectName("FILE");
  if (Panel.is_administrator) {
    QMenu* service = file->addMenu(MenuLabel("SERVICE", "Service"));
    service->setObjectName("SERVICE");
    AddCommand(service, 135, "START", "&Activate");
    AddCommand(service, 136, "STOP", "&Terminate");
  }
  AddCommand(file, 123, "STATISTICS", "&Statistics");
  AddCommand(file, 137, "LOG", "&View Log");
  file->addSeparator();
  AddCommand(file, 124, "EXIT", "E&xit");
  QMenu* edit = bar->addMenu(MenuLabel("EDIT", "Edit"));
  edit->setObjectName("EDIT");
  AddCommand(edit, 120, "MENU", "&Preferences");
  AddCommand(edit, 121, "SECURITY", "&Security");
  edit->addSeparator();
  AddCommand(edit, 122, "DOMAIN", "&Local Domain");
  AddCommand(edit, 125, "ADD", "&Add Host");
  AddCommand(edit, 138, "BLOCK", "&Block Domain");
  QMenu* view = bar->addMenu(MenuLabel("VIEW", "View"));
  view->setObjectName("VIEW");
  for (QAction* a : {AddCommand(view, 132, "DATABASE", "&Database"), AddCommand(view, 133, "CACHE", "&Cache"),
                     AddCommand(view, 134, "BLOCKED", "&Blocked Domains")})
    a->setCheckable(true);
  QMenu* help = bar->addMenu(MenuLabel("HELP", "&Help"));
  help->setObjectName("HELP");
  AddCommand(help, 126, "CONTENTS", "&Contents");
  help->addSeparator();
  AddCommand(help, 129, "ABOUT", "&About...");
  if (Panel.settings.Blocking == 0) bar->findChild<QAction*>("134")->setEnabled(false);
  setMenuBar(bar);  // the previous bar goes with it
  // Modes 0 to 2 belong to entries 132 to 134, so mode 1 checks 133. Mode 3 would lead to 135,
  // which is no view entry and does not exist for non-administrators, where findChild would return
  // null.
  if (Panel.view_mode < 3) bar->findChild<QAction*>(QString::number(132 + Panel.view_mode))->setChecked(true);

  texts_.modify = LoadQText(59, "MODIFY", 31);
  texts_.block = LoadQText(56, "BLOCK", 31);
  texts_.remove = LoadQText(9, "REMOVE", 31);
  texts_.exit = LoadQText(10, "EXIT", 31);
  texts_.gateway = LoadQText(60, "GATEWAY", 31);
  texts_.no_gateway = LoadQText(61, "NOGATEWAY", 31);

  // Columns of 36, 12, 36 and 16 per cent of the width left by a scroll bar.
  list_->setHeaderLabels(
      {LoadQText(17, "NAME", 31), LoadQText(18, "TYPE", 31), LoadQText(19, "RESOURCE", 31), LoadQText(20, "TTL", 31)});
  // Before the first show the layout has not sized the list yet; it will
  // span the window's width.
  const int list_width = isVisible() ? list_->width() : width();
  // With a list 500 wide, a frame of 1 and a scroll bar of 16, 482 remain and the columns get 173,
  // 57, 173 and 77. The division rounds down, so their sum cannot exceed the space.
  int width = list_width - 2 * list_->frameWidth() - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // Kept from the first build, at least 100, as a fallback: a column whose computed width is zero
  // or negative gets a quarter of it, thus 25 or more.
  if (first_list_width_ == 0) first_list_width_ = std::max(width, 100);
  const int percents[4] = {36, 12, 36, 16};
  for (int c = 0; c < 4; c++) {
    int w = width * percents[c] / 100;
    list_->setColumnWidth(c, w > 0 ? w : first_list_width_ / 4);
  }

  QMenu* context = new QMenu(this);
  // Others than administrators get an empty context menu, so commands 130 and 131 cannot be
  // reached from there.
  if (Panel.is_administrator) {
    if (Panel.settings.Blocking != 0) {
      QAction* a = context->addAction(Panel.view_mode == 1 ? texts_.block : texts_.modify);
      a->setObjectName("130");
      connect(a, &QAction::triggered, this, [this] { Command(130); });
    }
    QAction* a = context->addAction(texts_.remove);
    a->setObjectName("131");
    connect(a, &QAction::triggered, this, [this] { Command(131); });
  }
  delete context_menu_;
  context_menu_ = context;

  QMenu* tray_menu = new QMenu(this);
  if (Panel.settings.Routing != 0) {
    QAction* a = tray_menu->addAction(Panel.gateway_state.load() != 0 ? texts_.no_gateway : texts_.gateway);
    a->setObjectName("139");
    connect(a, &QAction::triggered, this, [this] { Command(139); });
  }
  QAction* exit = tray_menu->addAction(texts_.exit);
  exit->setObjectName("124");
  connect(exit, &QAction::triggered, this, [this] { Command(124); });
  tray_menu->setDefaultAction(exit);
  // The icon is moved to the new menu before the old one is deleted, so it is not left tied to a
  // menu that is gone.
  if (tray_ != nullptr) tray_->setContextMenu(tray_menu);
  delete tray_menu_;
  tray_menu_ = tray_menu;

  if (tray_setting_ != 0 && !tray_present_) {
    UpdateTrayIcon(true);
  } else if (tray_setting_ == 0 && tray_ != nullptr) {
    delete tray_;
    tray_ = nullptr;
    tray_present_ = false;
  }
  setWindowTitle(QString::fromStdString(Language.title));
}

// With add false an existing icon merely changes its picture. With add true the icon is created if
// needed and shown, which requires tray_menu_ to be built already.
void MainWindow::UpdateTrayIcon(bool add) {
  const QIcon icon = Panel.gateway_state.load() != 0 ? ProgramIcon() : NoGatewayIcon();
  if (!add) {
    if (tray_ != nullptr) tray_->setIcon(icon);
    return;
  }
  if (tray_ == nullptr) {
    tray_ = new QSystemTrayIcon(this);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) BringToFront();
    });
  }
  tray_->setIcon(icon);
  tray_->setToolTip(windowTitle().left(62));
  tray_->setContextMenu(tray_menu_);
  tray_->show();
  // Stays false on a desktop without a tray. Tick then tries again each second, and minimizing
  // does not hide the window.
  tray_present_ = QSystemTrayIcon::isSystemTrayAvailable() && tray_->isVisible();
}

void MainWindow::RelabelGatewayEntry() {
  if (tray_menu_ == nullptr) return;
  // The entry is missing when Routing was zero at the last build of the menus.
  if (QAction* a = tray_menu_->findChild<QAction*>("139"))
    a->setText(Panel.gateway_state.load() != 0 ? texts_.no_gateway : texts_.gateway);
}

bool MainWindow::CheckResume() {
  // Boot time runs on through a suspend, monotonic time does not.
  long long offset = Seconds(CLOCK_BOOTTIME) - Seconds(CLOCK_MONOTONIC);
  // The first call, with sleep_offset_ at -1, merely records the offset. If it was 100 and the
  // machine sleeps 30 seconds, 130 exceeds 102 and the result is true once, as 130 is then stored.
  // The margin of 2 absorbs the jitter of two clocks cut to whole seconds and read one after the
  // other.
  bool resumed = sleep_offset_ >= 0 && offset > sleep_offset_ + 2;
  sleep_offset_ = offset;
  return resumed;
}

void MainWindow::Tick() {
  if (CheckResume()) Panel.resume_countdown = 10;
  if (tray_setting_ != 0) {
    if (tray_present_) {
      // Runs while the countdown after a resume lasts or when the state differs from the one last
      // shown. Storing previous_gateway below makes one change cause one redraw.
      if (Panel.resume_countdown != 0 || Panel.gateway_state.load() != Panel.previous_gateway) {
        // Ten ticks after a resume read the gateway directly, so the icon follows a route that
        // comes back some seconds late.
        if (Panel.resume_countdown > 0) {
          Panel.resume_countdown--;
          Panel.gateway_state.store(ReadDefaultGateway());
        }
        Panel.previous_gateway = Panel.gateway_state.load();
        RelabelGatewayEntry();
        UpdateTrayIcon(false);
      }
    } else {
      RelabelGatewayEntry();
      UpdateTrayIcon(true);
    }
    if (!GatewayMonitorRunning()) StartGatewayMonitor();
  }
  // The countdown serves as the refill flag. Set to 2, it makes two ticks refill the list, as
  // StatusPoll lowers it to 1 and then 0; further ticks just check the status.
  PostStatusPoll(Panel.refresh_countdown);
}

void MainWindow::ShowControlError() {
  // texts_ is empty until BuildMenus has run, so the message is then loaded directly.
  bottom_bar_->SetText(texts_.error_pipe.isEmpty() ? LoadQText(14, "ERROR_PIPE", 63) : texts_.error_pipe);
}

void MainWindow::PostRefill() { PostStatusPoll(1); }

// Runs from the event loop, after the current handler has returned to it. The value of refill is
// fixed now, and Qt drops the call if the window is destroyed first.
void MainWindow::PostStatusPoll(int refill) {
  QMetaObject::invokeMethod(
      this, [this, refill] { StatusPoll(refill); }, Qt::QueuedConnection);
}

QString MainWindow::TopText(int rows) const {
  if (Panel.is_administrator) return QString(" %1 %2").arg(rows).arg(texts_.entries);
  // The last arg call fills in both texts at once, so a percent sign within the first is not taken
  // for a place marker. The double tab sends the mode text to the right end of the bar.
  return QString(" %1 %2\t\t%3").arg(rows).arg(texts_.entries, texts_.mode);
}

void MainWindow::StatusPoll(int refill) {
  // A poll queued before Destroy may still arrive after it and must not use the closed connection.
  if (destroyed_) return;
  ServerSettings settings;
  int status = QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), &settings, sizeof settings);
  // The answer goes through a local copy, so after a failed query the panel keeps the last good
  // settings.
  if (status == 1) Panel.settings = settings;
  // Must follow the copying of the settings, which decide what the menus contain, and precede the
  // status text, which uses the strings loaded there.
  if (status != Panel.last_status) BuildMenus();
  const QString text = status < 0 ? texts_.error_pipe
                                  : QString(" %1 %2").arg(texts_.ready).arg(static_cast<unsigned>(Panel.settings.Port));
  Panel.last_status = status;
  bottom_bar_->SetText(text);
  if (refill != 0) top_bar_->SetText(TopText(RefillList()));
  // A change of view does not rebuild the menus, so the context entry gets its new wording here.
  // In mode 3 it is disabled, matching ModifySelected, which opens no dialog for host blocks.
  if (Panel.view_mode != Panel.previous_view_mode && Panel.is_administrator && context_menu_ != nullptr) {
    if (QAction* a = context_menu_->findChild<QAction*>("130")) {
      a->setText(Panel.view_mode == 1 ? texts_.block : texts_.modify);
      a->setEnabled(Panel.view_mode != 3);
    }
    if (QAction* a = context_menu_->findChild<QAction*>("131")) a->setEnabled(true);
  }
  if (Panel.refresh_countdown != 0) Panel.refresh_countdown--;
}

int MainWindow::RefillList() {
  std::vector<ListRow> rows;
  FillRows(Panel.view_mode, Panel.settings, static_cast<uint32_t>(time(nullptr)), &rows);
  // In place: overwrite, append, drop the surplus from the end, so a
  // refill neither flickers nor loses the selection.
  const int count = static_cast<int>(rows.size());
  list_->setUpdatesEnabled(false);
  for (int i = 0; i < count; i++) {
    // An item constructed with the list as parent appends itself at the end, which is position i
    // at that moment.
    QTreeWidgetItem* item = i < list_->topLevelItemCount() ? list_->topLevelItem(i) : new QTreeWidgetItem(list_);
    const ListRow& row = rows[static_cast<size_t>(i)];
    item->setText(0, QString::fromStdString(row.name));
    item->setText(1, QString::fromStdString(row.type));
    item->setText(2, QString::fromStdString(row.resource));
    item->setText(3, QString::fromStdString(row.ttl));
    // Rewritten together with the texts, so a command on a row acts on the record it now shows.
    item->setData(0, kHandleRole, QVariant::fromValue<qulonglong>(row.handle));
  }
  while (list_->topLevelItemCount() > count) delete list_->takeTopLevelItem(list_->topLevelItemCount() - 1);
  list_->setUpdatesEnabled(true);
  return count;
}

// Takes all items out, sorts them and puts them back, which clears the selection. CompareRows gets
// the handles, not the displayed texts.
void MainWindow::SortByColumn(int column) {
  std::vector<QTreeWidgetItem*> items;
  while (list_->topLevelItemCount() > 0) items.push_back(list_->takeTopLevelItem(0));
  const int view = Panel.view_mode;
  const bool descending = Panel.sort_descending;
  std::stable_sort(items.begin(), items.end(), [view, column, descending](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    int r = CompareRows(view, column, a->data(0, kHandleRole).toULongLong(), b->data(0, kHandleRole).toULongLong());
    // Descending order negates the result instead of reversing the list, so equal rows keep their
    // relative order in both directions.
    return (descending ? -r : r) < 0;
  });
  for (QTreeWidgetItem* item : items) list_->addTopLevelItem(item);
}

void MainWindow::RemoveSelected() {
  // Searches from the top again after each removal, because deleting an item shifts the ones
  // behind it.
  for (;;) {
    QTreeWidgetItem* first = nullptr;
    for (int i = 0; i < list_->topLevelItemCount() && first == nullptr; i++)
      if (list_->topLevelItem(i)->isSelected()) first = list_->topLevelItem(i);
    if (first == nullptr) break;
    int r = RemoveRow(Panel.view_mode, first->data(0, kHandleRole).toULongLong());
    if (r < 0) bottom_bar_->SetText(texts_.error_pipe);
    // A zero or negative result ends the loop; the rows not yet handled stay in the list and stay
    // selected.
    if (r <= 0) break;
    // Deleting the item also takes it out of the tree, so the loop makes progress and the count
    // below is right.
    delete first;
  }
  top_bar_->SetText(QString(" %1 %2").arg(list_->topLevelItemCount()).arg(texts_.entries));
}

// Works on the topmost selected row alone. The dialogs receive the record through
// Panel.selected_name and Panel.selected_handle, so both are set before the dialog opens.
void MainWindow::ModifySelected() {
  QTreeWidgetItem* first = nullptr;
  for (int i = 0; i < list_->topLevelItemCount() && first == nullptr; i++)
    if (list_->topLevelItem(i)->isSelected()) first = list_->topLevelItem(i);
  if (first == nullptr) return;
  Panel.selected_name = first->text(0).toStdString();
  // Stays true in the host block view, where no dialog is opened, so that case gives no error
  // message.
  bool opened = true;
  if (Panel.view_mode == kViewDatabase) {
    Panel.selected_handle = first->data(0, kHandleRole).toULongLong();
    opened = OpenAddEntry(this);
  } else if (Panel.view_mode != kViewHostBlocks) {
    opened = OpenBlockDomain(this);
  }
  if (!opened) ShowError(this, Language.title, Language.failed);
  // Cleared afterwards because Add Host and Block Domain open the same dialogs and must not find
  // the old selection. The dialogs have to be done with both values when the open call returns.
  Panel.selected_name.clear();
  Panel.selected_handle = 0;
}

void MainWindow::RunSystemctl(const char* verb) {
  // The environment may name another program; an unset or empty variable means systemctl. The verb
  // "start" then runs "systemctl start DNSserver".
  const char* program = getenv("VELTRIN_SYSTEMCTL");
  // Failures show only through the poll, so the result is not waited for.
  QProcess::startDetached(QString::fromUtf8(program != nullptr && program[0] != '\0' ? program : "systemctl"),
                          {QString::fromLatin1(verb), QStringLiteral("DNSserver")});
}

void MainWindow::Command(int command) {
  auto dialog = [this](bool (*open)(QWidget*)) {
    if (!open(this)) ShowError(this, Language.title, Language.failed);
  };
  switch (command) {
    case 1:
      showMinimized();
      break;
    case 120:
      dialog(OpenPreferences);
      // The entries depend on the settings and the language, so they are rebuilt as soon as the
      // dialog is done.
      BuildMenus();
      Panel.refresh_countdown = 2;
      break;
    case 121:
      dialog(OpenSecurity);
      break;
    case 122:
      dialog(OpenLocalDomain);
      // The refill is requested only if the view on display is the one that lists these records.
      if (Panel.view_mode == 0) Panel.refresh_countdown = 2;
      break;
    case 123:
      dialog(OpenStatistics);
      break;
    case 124:
      Destroy();
      break;
    case 125:
      dialog(OpenAddEntry);
      if (Panel.view_mode == 0) Panel.refresh_countdown = 2;
      break;
    case 126: {
      const char* page = IsGermanUser() ? "dns-d.htm" : "dns.htm";
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(Panel.program_dir + "doc/" + page)));
      break;
    }
    case 129:
      ShowAboutBox(this);
      break;
    case 130:
      ModifySelected();
      Panel.refresh_countdown = 2;
      break;
    case 131:
      RemoveSelected();
      Panel.refresh_countdown = 2;
      break;
    case 132:
    case 133:
    case 134: {
      // StatusPoll compares this with the new mode to decide whether the context entry needs
      // relabelling.
      Panel.previous_view_mode = Panel.view_mode;
      // Entry 134 covers two modes: from mode 0 the first click gives 2, the next 3, the one after
      // that 2 again.
      if (command == 134)
        Panel.view_mode = Panel.view_mode == 2 ? 3 : 2;
      else
        Panel.view_mode = command - 132;
      if (QMenuBar* bar = menuBar()) {
        // A click on a checkable entry toggles its mark, so choosing the current view again would
        // clear it. Setting all three marks keeps exactly the chosen one checked.
        for (int id = 132; id <= 134; id++)
          if (QAction* a = bar->findChild<QAction*>(QString::number(id))) a->setChecked(id == command);
      }
      PostStatusPoll(1);
      break;
    }
    case 135:
      RunSystemctl("start");
      // Refills for about a minute, so a server that takes a while to start still gets its records
      // shown.
      Panel.refresh_countdown = 60;
      break;
    case 136:
      RunSystemctl("stop");
      Panel.refresh_countdown = 4;
      break;
    case 137:
      dialog(OpenLogViewer);
      break;
    case 138:
      dialog(OpenBlockDomain);
      if (Panel.view_mode >= 2) Panel.refresh_countdown = 2;
      break;
    case 139:
      // Uses the same test as the wording of the entry: a gateway that is present gets removed, a
      // missing one restored.
      if (Panel.settings.Routing != 0)
        SendCommand(Panel.gateway_state.load() != 0 ? kCmdRemoveGateway : kCmdRestoreGateway, 0, nullptr);
      break;
    default:
      break;
  }
}

void MainWindow::BringToFront() {
  // A window sent to the tray is both minimized and hidden, and showNormal undoes both.
  if (isMinimized() || isHidden()) showNormal();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // After an iconic start, closing just minimizes, and the Exit command is the way out. Once
  // Destroy has run, a close is accepted.
  if (Panel.start_iconic && !destroyed_) {
    event->ignore();
    showMinimized();
    return;
  }
  event->accept();
  Destroy();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Without a tray icon the window stays minimized in the task bar, where it can be reached. The
  // zero timer delays hiding until the state change has been processed.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_present_)
    QTimer::singleShot(0, this, &QWidget::hide);
}

void MainWindow::SavePlacement() {
  // A minimized window keeps the placement saved earlier.
  if (isMinimized()) return;
  const QRect frame = frameGeometry();
  auto save = [](const char* name, int value) {
    std::string text = std::to_string(value);
    WriteUserSetting(name, value != 0 ? text.c_str() : nullptr);
  };
  // The position is that of the frame and the size that of the inside, matching what move and
  // resize expect at the next start.
  save("left", std::max(frame.x(), 0));
  save("top", std::max(frame.y(), 0));
  save("width", width());
  save("height", height());
}

// The placement is saved first, while the window is still up. Setting destroyed_ next turns queued
// polls and a second call into no-ops before the connection closes. The explicit quit is needed
// because main has switched off quitting with the last window.
void MainWindow::Destroy() {
  if (destroyed_) return;
  SavePlacement();
  destroyed_ = true;
  delete tray_;
  tray_ = nullptr;
  tray_present_ = false;
  timer_->stop();
  CloseServerConnection();
  hide();
  QCoreApplication::quit();
}
