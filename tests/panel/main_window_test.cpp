// The main window against a real nimbard: the status bars, the four views
// and their row texts, removing, sorting, view mode and placement.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLocalServer>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "panel/language.h"
#include "panel/main_window.h"
#include "panel/panel_state.h"
#include "panel/control_client.h"
#include "panel/record_rows.h"
#include "panel/single_instance.h"
#include "tests/panel/panel_fixture.h"

namespace {

// Each test runs a MainWindow inside the test process against a separate nimbard that serves this
// zone from a temporary directory. SetUp writes the zone, StartServer launches the server and
// points the panel's control socket at it, and Window() then builds the window on first use. From
// there the tests call StatusPoll and Command directly and read the results from the widgets and
// from the global Panel, which the base fixture resets before and after each test. Files the
// server reads, and Panel fields that shape the menus, have to be set before the step that uses
// them.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    // SOA minimum 0: a record without a TTL of its own keeps TTL 0.
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 0\n"
    "@\t3600\tNS\tns1\n"
    "@\t3600\tMX\t10\tmail\n"
    "ns1\t3600\tA\t127.0.0.1\n"
    "mail\t3600\tA\t192.168.0.7\n"
    "www\t3600\tCNAME\tpc\n"
    "v6\t3600\tAAAA\t2001:db8::5\n"
    "_sip._tcp\t3600\tSRV\t1 2 443 srv.home.lan.\n"
    "pc\t0\tA\t192.168.0.5\n";

// Returns the texts in the order the rows are displayed, so a test can compare sort order as well
// as content.
std::vector<std::string> Column(QTreeWidget* list, int column) {
  std::vector<std::string> out;
  for (int i = 0; i < list->topLevelItemCount(); i++) out.push_back(list->topLevelItem(i)->text(column).toStdString());
  return out;
}

// A row by its name and type, as "name|type|resource|ttl".
std::string Row(QTreeWidget* list, const std::string& name, const std::string& type) {
  // The first match wins, so a second record with the same name and type would not be seen here.
  for (int i = 0; i < list->topLevelItemCount(); i++) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    if (item->text(0).toStdString() == name && item->text(1).toStdString() == type)
      return (item->text(0) + "|" + item->text(1) + "|" + item->text(2) + "|" + item->text(3)).toStdString();
  }
  // A text instead of a failure lets a test assert absence too, and a failed comparison then names
  // the row that was sought.
  return "missing " + name + " " + type;
}

class PanelTest : public PanelServerTest {
 protected:
  // The base class clears Panel first. The zone file has to exist before StartServer, because the
  // server is started on this same directory.
  void SetUp() override {
    PanelServerTest::SetUp();
    WriteTextFile(dir_.File("name.db"), kZone);
  }
  // The window goes first, while the control connection and Panel are still as the test left them;
  // the base class then closes the one and resets the other.
  void TearDown() override {
    window_.reset();
    PanelServerTest::TearDown();
  }
  // Built on first call so that a test can set Panel fields such as is_administrator beforehand.
  // The fixture keeps ownership, and later calls return the same window without rebuilding its
  // menus.
  MainWindow* Window() {
    if (!window_) {
      window_ = std::make_unique<MainWindow>();
      window_->BuildMenus();
    }
    return window_.get();
  }

  std::unique_ptr<MainWindow> window_;
};

TEST_F(PanelTest, StatusBarFollowsTheServerWithoutAnyAction) {
  StartServer();
  MainWindow* w = Window();
  w->StatusPoll(1);
  EXPECT_EQ(w->bottom_bar()->text().toStdString(), " Ready on Port " + std::to_string(server_->port()));
  const int rows = w->list()->topLevelItemCount();
  EXPECT_GT(rows, 5);
  // The count is compared with the list itself, so adding a record to the zone does not break this
  // test.
  EXPECT_EQ(w->top_bar()->text().toStdString(), " " + std::to_string(rows) + " entries");

  server_->Stop();
  w->StatusPoll(0);
  EXPECT_EQ(w->bottom_bar()->text().toStdString(), "DNS Server service not active");
  EXPECT_EQ(w->list()->topLevelItemCount(), rows) << "the rows stay while the server is away";

  ASSERT_TRUE(server_->Start());
  w->StatusPoll(0);
  // The port is asked for again after the restart, so the check holds whether or not the server
  // got the same one.
  EXPECT_EQ(w->bottom_bar()->text().toStdString(), " Ready on Port " + std::to_string(server_->port()));
}

TEST_F(PanelTest, DatabaseRowsShowTheRecordTexts) {
  // A record given TTL 0 takes the zone's default TTL, here 0.
  StartServer("Domain=home.lan\nTTL=0\n");
  MainWindow* w = Window();
  w->StatusPoll(1);
  QTreeWidget* list = w->list();
  // The zone line says only "mail"; $ORIGIN completes it to mail.home.lan. The preference and the
  // target are joined by three spaces.
  EXPECT_EQ(Row(list, "home.lan.", "MX"), "home.lan.|MX|10   mail.home.lan.|3600");
  EXPECT_EQ(Row(list, "home.lan.", "NS"), "home.lan.|NS|ns1.home.lan.|3600");
  EXPECT_EQ(Row(list, "pc.home.lan.", "A"), "pc.home.lan.|A|192.168.0.5|") << "TTL 0 shows empty";
  EXPECT_EQ(Row(list, "www.home.lan.", "CNAME"), "www.home.lan.|CNAME|pc.home.lan.|3600");
  EXPECT_EQ(Row(list, "v6.home.lan.", "AAAA"), "v6.home.lan.|AAAA|2001:db8::5|3600");
  // Priority, weight and port are separated by single spaces, and three spaces come before the
  // target.
  EXPECT_EQ(Row(list, "_sip._tcp.home.lan.", "SRV"), "_sip._tcp.home.lan.|SRV|1 2 443   srv.home.lan.|3600");
  EXPECT_EQ(list->columnCount(), 4);
  EXPECT_EQ(list->headerItem()->text(3).toStdString(), "TTL (s)");
}

TEST_F(PanelTest, CacheRowsLeaveOutExpiredEntries) {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  // The last field is an absolute expiry time in seconds, not a TTL, which is why it is built from
  // now.
  WriteTextFile(dir_.File("cache.dmp"), "5.2.0.192.in-addr.arpa\tPTR\thost.example\t" + std::to_string(now + 1000) +
                                            "\n" + "far.example\tA\t192.0.2.9\t" + std::to_string(now + 1000) + "\n" +
                                            "soon.example\tA\t192.0.2.10\t" + std::to_string(now + 2) + "\n");
  StartServer("Domain=home.lan\nCacheDump=1\n");
  MainWindow* w = Window();
  // Set before the poll, so that the first fill already asks for the cache instead of view 0.
  Panel.view_mode = kViewCache;
  w->StatusPoll(1);
  QTreeWidget* list = w->list();
  // The first 41 characters end just before the separator of the TTL, which changes while the test
  // runs.
  EXPECT_EQ(Row(list, "5.2.0.192.in-addr.arpa.", "PTR").substr(0, 41), "5.2.0.192.in-addr.arpa.|PTR|host.example.");
  // The TTL column counts down to the expiry.
  const std::string far_row = Row(list, "far.example.", "A");
  // An ASSERT, because the next line cuts at position 25: the "missing" text has only 22
  // characters and substr would throw. The prefix is 12 + 3 + 9 + 1 = 25 characters long.
  ASSERT_EQ(far_row.substr(0, 25), "far.example.|A|192.0.2.9|");
  // The tolerance of 5 seconds covers the time between taking now and filling the list.
  EXPECT_NEAR(std::stoi(far_row.substr(25)), 1000, 5);
  EXPECT_EQ(Row(list, "soon.example.", "A").substr(0, 27), "soon.example.|A|192.0.2.10|");

  // Past its expiry the server still walks it; the list leaves it out.
  std::vector<ListRow> rows;
  // Passing a later time replaces waiting. At now + 60 the entry that ends at now + 2 is 58
  // seconds past its expiry, while the far one has 940 seconds left.
  ASSERT_EQ(FillRows(kViewCache, Panel.settings, now + 60, &rows), 0);
  bool soon = false, far = false;
  for (const ListRow& r : rows) {
    soon = soon || r.name == "soon.example.";
    far = far || r.name == "far.example.";
  }
  EXPECT_TRUE(far);
  EXPECT_FALSE(soon);
}

TEST_F(PanelTest, RemovingTwoSelectedRowsSendsTwoRequests) {
  StartServer();
  MainWindow* w = Window();
  w->StatusPoll(1);
  QTreeWidget* list = w->list();
  const int before = list->topLevelItemCount();
  for (int i = 0; i < list->topLevelItemCount(); i++) {
    QString name = list->topLevelItem(i)->text(0);
    // Each name owns one record in the zone. The MX row mentions mail.home.lan. only in its
    // resource column, so it is not selected.
    if (name == "mail.home.lan." || name == "v6.home.lan.") list->topLevelItem(i)->setSelected(true);
  }
  w->Command(131);
  // The rows are gone before any further poll; the refill below then checks that the server
  // agrees.
  EXPECT_EQ(list->topLevelItemCount(), before - 2);
  EXPECT_EQ(w->top_bar()->text().toStdString(), " " + std::to_string(before - 2) + " entries");
  EXPECT_EQ(Panel.refresh_countdown, 2);
  // The server lost both; a refill agrees.
  w->StatusPoll(1);
  EXPECT_EQ(list->topLevelItemCount(), before - 2);
  EXPECT_EQ(Row(list, "mail.home.lan.", "A"), "missing mail.home.lan. A");
  // This asks over DNS instead of the control socket, so it shows that the record is no longer
  // answered. With +short, dig prints nothing when there is no answer.
  EXPECT_EQ(server_->Dig("+short v6.home.lan AAAA").output, "");
}

TEST_F(PanelTest, SortingByTypeTwiceReverses) {
  StartServer();
  MainWindow* w = Window();
  w->StatusPoll(1);
  QTreeWidget* list = w->list();
  const std::vector<std::string> server_order = Column(list, 0);
  // Despite the name it returns the displayed type texts, one for each row, not numbers.
  auto type_codes = [&] {
    std::vector<std::string> types = Column(list, 1);
    return types;
  };
  const int type_column = 1;
  // The toggle flips before each sort, so the first click sorts downwards.
  // By type code: A (1) < NS (2) < CNAME (5) < MX (15) < AAAA (28) < SRV (33).
  emit list->header()->sectionClicked(type_column);
  EXPECT_EQ(Panel.refresh_countdown, 0) << "a sort is not overwritten at once";
  std::vector<std::string> descending = type_codes();
  EXPECT_EQ(descending.front(), "SRV");
  EXPECT_EQ(descending.back(), "A");
  // Emitting the header's signal stands in for a mouse click, so the window need not be shown.
  emit list->header()->sectionClicked(type_column);
  std::vector<std::string> ascending = type_codes();
  EXPECT_EQ(ascending.front(), "A");
  EXPECT_EQ(ascending.back(), "SRV");
  std::vector<std::string> reversed(descending.rbegin(), descending.rend());
  // Rows of one type keep their order (a stable sort), so only the types reverse.
  EXPECT_EQ(ascending, std::vector<std::string>(reversed));
  // A refill restores the server's order.
  w->StatusPoll(1);
  EXPECT_EQ(Column(list, 0), server_order);
}

TEST_F(PanelTest, BlockListViewsFollowTheBlockingSetting) {
  WriteTextFile(dir_.File("domains.blk"), "ads.example\ntrack.example\n");
  StartServer("Domain=home.lan\nBlocking=1\n");
  MainWindow* w = Window();
  w->StatusPoll(0);
  // The command moves from view 0 to 2 and then alternates between 2 and 3, as the checks below
  // follow it.
  w->Command(134);
  EXPECT_EQ(Panel.view_mode, 2);
  QApplication::processEvents();
  std::vector<std::string> names = Column(w->list(), 0);
  // Sorted because the order in which the server lists blocked names is not part of this check.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ads.example.", "track.example."}));
  EXPECT_EQ(Column(w->list(), 2), (std::vector<std::string>{"", ""})) << "no hits yet";
  w->Command(134);
  EXPECT_EQ(Panel.view_mode, 3);
  w->Command(134);
  EXPECT_EQ(Panel.view_mode, 2);
  server_->Stop();

  // The second server uses the same directory, so domains.blk is still there and the empty list
  // comes from Blocking=0 alone.
  ServerProcess off(dir_, "Domain=home.lan\nBlocking=0\n");
  ASSERT_TRUE(off.Start());
  ScopedEnv pipe("VELTRIN_PIPE", off.ControlPath());
  // The panel may still hold a connection to the stopped server. Closing it makes the next request
  // connect through the path set above.
  CloseServerConnection();
  w->StatusPoll(1);
  EXPECT_EQ(w->list()->topLevelItemCount(), 0);
  w->BuildMenus();  // as after the Preferences sheet
  // Menu actions carry their command number as object name, which is how the tests find them.
  EXPECT_FALSE(w->menuBar()->findChild<QAction*>("134")->isEnabled());
}

TEST_F(PanelTest, UsersWithoutRightsGetTheViewMode) {
  StartServer();
  // Has to come before Window(), since BuildMenus decides from this flag which menus exist.
  Panel.is_administrator = false;
  MainWindow* w = Window();
  w->StatusPoll(1);
  EXPECT_EQ(w->menuBar()->findChild<QMenu*>("SERVICE"), nullptr);
  EXPECT_TRUE(w->context_menu()->actions().isEmpty());
  const int rows = w->list()->topLevelItemCount();
  EXPECT_EQ(w->top_bar()->text().toStdString(),
            " " + std::to_string(rows) + " entries\t\t(view mode, no Administrator rights)");

  Panel.is_administrator = true;
  // The same window is rebuilt, which is what brings the service menu and the context entries in
  // after the rights change.
  w->BuildMenus();
  EXPECT_NE(w->menuBar()->findChild<QMenu*>("SERVICE"), nullptr);
  std::vector<std::string> entries;
  for (QAction* a : w->context_menu()->actions()) entries.push_back(a->text().toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{"Modify", "Remove"}));
}

TEST_F(PanelTest, TrayMenuHoldsTheGatewayEntryOnlyWithRouting) {
  MainWindow* w = Window();
  std::vector<std::string> entries;
  for (QAction* a : w->tray_menu()->actions()) entries.push_back(a->text().toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{"Exit"}));
  // No server runs in this test; the menus are built from Panel.settings alone.
  Panel.settings.Routing = 1;
  Panel.gateway_state.store(0);
  w->BuildMenus();
  entries.clear();
  for (QAction* a : w->tray_menu()->actions()) entries.push_back(a->text().toStdString());
  // An exact list, so a rebuild that kept the old Exit entry would fail here.
  EXPECT_EQ(entries, (std::vector<std::string>{"Set Default Gateway", "Exit"}));
  EXPECT_EQ(w->tray_menu()->defaultAction()->objectName().toStdString(), "124");
}

TEST_F(PanelTest, PlacementIsReadCheckedAndSaved) {
  {
    // Local windows are used instead of Window(), because the placement is read in the constructor
    // and each block needs a new one.
    MainWindow w;
    EXPECT_EQ(w.pos(), QPoint(0, 0));
    EXPECT_EQ(w.size(), QSize(500, 300));
  }
  WriteTextFile(dir_.File("user.conf"), "[Quorin]\nleft=5000\ntop=40\nwidth=640\nheight=100\n");
  {
    MainWindow w;
    // Only the coordinate that is out of range is replaced: left 5000 becomes 0 while top 40
    // stays.
    EXPECT_EQ(w.pos(), QPoint(0, 40)) << "off the screen";
    EXPECT_EQ(w.size(), QSize(640, 200)) << "raised to the minimum";
    w.move(30, 0);
    w.Command(124);
  }
  EXPECT_EQ(ReadUserSetting("left", -1), 30);
  // The fallback of -1 tells a deleted value from a stored 0.
  EXPECT_EQ(ReadUserSetting("top", -1), -1) << "0 deletes the value";
  EXPECT_EQ(ReadUserSetting("width", -1), 640);
}

TEST_F(PanelTest, IconicStartTurnsCloseIntoMinimize) {
  Panel.start_iconic = true;
  MainWindow* w = Window();
  w->show();
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(w->isMinimized());
  // The flag is looked at when the window closes, so changing it affects a window that already
  // exists.
  Panel.start_iconic = false;
  EXPECT_TRUE(w->close());
}

TEST_F(PanelTest, ActivateAndTerminateAskSystemd) {
  const std::string calls = dir_.File("calls");
  WriteTextFile(dir_.File("systemctl"), "#!/bin/sh\necho \"$@\" >> " + calls + "\n");
  RunCommand("chmod +x " + dir_.File("systemctl"));
  ScopedEnv systemctl("VELTRIN_SYSTEMCTL", dir_.File("systemctl"));
  MainWindow* w = Window();
  w->Command(135);
  EXPECT_EQ(Panel.refresh_countdown, 60);
  // Waits up to 2 seconds for the first line, so that the stop cannot be logged before the start.
  for (int i = 0; i < 100 && !FileExists(calls); i++) QTest::qWait(20);
  w->Command(136);
  EXPECT_EQ(Panel.refresh_countdown, 4);
  // The two lines are 16 + 15 = 31 bytes, so a size of 30 or more is reached only once the second
  // is there.
  for (int i = 0; i < 100 && ReadTextFile(calls).size() < 30; i++) QTest::qWait(20);
  EXPECT_EQ(ReadTextFile(calls), "start DNSserver\nstop DNSserver\n");
}

TEST_F(PanelTest, SecondStartRaisesTheFirst) {
  // A runtime directory of the test's own keeps the claim apart from a panel running in the same
  // session.
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path());
  static int raised = 0;
  // Being static, the counter is usable without a capture, but it has to be cleared for repeated
  // runs in one process.
  raised = 0;
  QObject owner;
  QLocalServer* first = nullptr;
  ASSERT_TRUE(ClaimSingleInstance(&owner, &first, [] { raised++; }));
  QLocalServer* second = nullptr;
  EXPECT_FALSE(ClaimSingleInstance(&owner, &second, [] {}));
  // Both ends live in this thread, so the first one hears of the second only while events are
  // processed.
  for (int i = 0; i < 50 && raised == 0; i++) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(raised, 1);
}

}  // namespace
