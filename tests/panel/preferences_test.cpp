// The Preferences sheet against a real nimbard: what each page stores in
// the server's settings, the enabling rules, the Language page and the
// certificate dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/address.h"
#include "panel/language.h"
#include "panel/main_window.h"
#include "panel/panel_state.h"
#include "panel/control_client.h"
#include "panel/preferences_sheet.h"
#include "tests/panel/panel_fixture.h"

namespace {

// Controls carry their number as object name. A missing control, or one of another type, throws:
// callers use the result at once, and GoogleTest reports the exception as a failure of that test
// alone.
template <typename T>
T* Control(QWidget* root, int identifier) {
  T* w = root->findChild<T*>(QString::number(identifier));
  if (w == nullptr) throw std::runtime_error("no control " + std::to_string(identifier));
  return w;
}

std::string Text(QWidget* root, int identifier) { return Control<QLineEdit>(root, identifier)->text().toStdString(); }

// setText passes by key handling and input checks, so tests can enter texts that typing might
// refuse, and can fill disabled fields as well.
void SetText(QWidget* root, int identifier, const char* text) { Control<QLineEdit>(root, identifier)->setText(text); }

// Qt ignores click() on a disabled button, so this acts only where a user's click would.
void Click(QWidget* root, int identifier) { Control<QAbstractButton>(root, identifier)->click(); }

uint32_t Address(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(ParseIPv4(text, &address)) << text;
  return address;
}

class PreferencesTest : public PanelServerTest {
 protected:
  // The sheet and the window go first, while the connection and the Panel state they work with
  // still exist; the base class then closes the one and resets the other.
  void TearDown() override {
    sheet_.reset();
    window_.reset();
    PanelServerTest::TearDown();
  }
  // The new sheet is built before the old one is destroyed, and the assignment then deletes the
  // old one. Pointers to pages or controls of an earlier sheet are dead after this call and must
  // be fetched again.
  PreferencesSheet* Open() {
    sheet_ = std::make_unique<PreferencesSheet>(nullptr);
    return sheet_.get();
  }
  // The [Quorin] section of the server's settings file.
  std::map<std::string, std::string> QuorinSection() {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadTextFile(dir_.File("quorin.conf")));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') {
        inside = line == "[Quorin]";
        continue;
      }
      const size_t eq = line.find('=');
      // Splits at the first '=', so a value may contain more of them. Nothing is trimmed, and a
      // key that occurs twice keeps its last value.
      if (inside && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  // Asks the running server over the control connection, so it shows what the server works with,
  // while QuorinSection shows what the file holds.
  ServerSettings Stored() {
    ServerSettings s{};
    EXPECT_EQ(QueryServer(kCmdReadSettings, 0, nullptr, sizeof s, &s), 1);
    return s;
  }
  // A main window for what the sheet shows in its status bar or list;
  // its first poll has run when this returns.
  MainWindow* Window() {
    window_ = std::make_unique<MainWindow>();
    window_->BuildMenus();
    QApplication::processEvents();
    return window_.get();
  }

  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<PreferencesSheet> sheet_;
};

TEST_F(PreferencesTest, ForwarderRowsKeepTheirPlacesAndReopenAsStored) {
  StartServer("Domain=home.lan\nDNS1=192.0.2.7\nDNS2=192.0.2.8\nDNS3=192.0.2.9\nDNS-Name3=stale.example\n");
  PreferencesSheet* sheet = Open();
  QWidget* page = sheet->server();
  EXPECT_EQ(Text(page, 1040), "192.0.2.9");
  EXPECT_EQ(Text(page, 1128), "stale.example");
  EXPECT_EQ(Text(page, 1041), "");
  // Filling the fields while the sheet opens must not count as an edit.
  EXPECT_FALSE(sheet->apply_button()->isEnabled());

  SetText(page, 1038, "192.0.2.1");
  SetText(page, 1126, "one.example");
  // Row 2 loses its server but is given a name, which must not be stored and must not slip to
  // another row.
  SetText(page, 1039, "");
  SetText(page, 1127, "dropped.example");
  SetText(page, 1040, "192.0.2.3");
  SetText(page, 1128, "three.example");
  SetText(page, 1041, "0.0.0.0");
  EXPECT_TRUE(sheet->apply_button()->isEnabled()) << "an edit tells the sheet";
  sheet->OnApply();
  EXPECT_FALSE(sheet->apply_button()->isEnabled());

  const std::map<std::string, std::string> quorin = QuorinSection();
  EXPECT_EQ(quorin.at("DNS1"), "192.0.2.1");
  EXPECT_EQ(quorin.at("DNS-Name1"), "one.example");
  EXPECT_EQ(quorin.count("DNS2"), 0u);
  EXPECT_EQ(quorin.count("DNS-Name2"), 0u) << "a row without a server keeps no name for a later one";
  EXPECT_EQ(quorin.at("DNS3"), "192.0.2.3") << "row 3 stays the third server";
  EXPECT_EQ(quorin.at("DNS-Name3"), "three.example");
  EXPECT_EQ(quorin.count("DNS4"), 0u) << "0.0.0.0 is no server";
  ServerSettings s = Stored();
  // The record read back is packed: rows 1 and 3 arrive as entries 0 and 1, although the file
  // keeps them as DNS1 and DNS3.
  ASSERT_EQ(s.DnsCount, 2);
  EXPECT_EQ(s.DnsAddr[0], Address("192.0.2.1"));
  EXPECT_EQ(s.DnsAddr[1], Address("192.0.2.3"));
  EXPECT_STREQ(s.DnsName[1], "three.example");

  // The reopened sheet shows the gap at row 2 again, which the packed record alone could not tell
  // it.
  page = Open()->server();
  EXPECT_EQ(Text(page, 1038), "192.0.2.1");
  EXPECT_EQ(Text(page, 1039), "");
  EXPECT_EQ(Text(page, 1127), "");
  EXPECT_EQ(Text(page, 1040), "192.0.2.3");
  EXPECT_EQ(Text(page, 1128), "three.example");
  EXPECT_EQ(Text(page, 1041), "");
}

TEST_F(PreferencesTest, IPv6ExternalServersShowAndAreWrittenByKey) {
  StartServer("Domain=home.lan\nDNS1=fd00::53\nDNS-Name1=six.example\nDNS3=192.0.2.9\n");
  ServerSettings s = Stored();
  ASSERT_EQ(s.DnsCount, 2) << "the IPv6 server counts";
  ASSERT_EQ(s.DnsAddr[0], 0u) << "the record cannot hold it";

  PreferencesSheet* sheet = Open();
  QWidget* page = sheet->server();
  EXPECT_EQ(Text(page, 1038), "fd00::53");
  EXPECT_EQ(Text(page, 1126), "six.example");
  EXPECT_EQ(Text(page, 1039), "");
  EXPECT_EQ(Text(page, 1040), "192.0.2.9");

  // Typed key by key: the field takes IPv6 text and refuses what cannot
  // become an address.
  QLineEdit* second = Control<QLineEdit>(page, 1039);
  // The g is refused while the keys around it are taken, which leaves 2001:db8::3:5.
  QTest::keyClicks(second, "2001:db8::g3:5");
  EXPECT_EQ(second->text(), "2001:db8::3:5");
  SetText(page, 1038, "fd00::54");
  sheet->OnApply();

  const std::map<std::string, std::string> quorin = QuorinSection();
  EXPECT_EQ(quorin.at("DNS1"), "fd00::54") << "written by key";
  EXPECT_EQ(quorin.at("DNS-Name1"), "six.example");
  EXPECT_EQ(quorin.at("DNS2"), "2001:db8::3:5");
  EXPECT_EQ(quorin.at("DNS3"), "192.0.2.9") << "slot 2 of the record: the server writes it to DNS3";
  s = Stored();
  EXPECT_EQ(s.DnsCount, 3);
  // Both IPv6 servers count and hold a place with address 0, so the IPv4 server stays at index 2.
  EXPECT_EQ(s.DnsAddr[0], 0u);
  EXPECT_EQ(s.DnsAddr[1], 0u);
  EXPECT_EQ(s.DnsAddr[2], Address("192.0.2.9"));

  // Another page's Apply sends the record too, and moves no server.
  auto servers = [](std::map<std::string, std::string> section) {
    std::erase_if(section, [](const auto& value) { return value.first.rfind("DNS", 0) != 0; });
    return section;
  };
  sheet = Open();
  // Changes a value on the cache page, so Apply has something to store that has nothing to do with
  // servers.
  Click(sheet->cache(), 1052);
  sheet->OnApply();
  EXPECT_EQ(QuorinSection().at("CacheDump"), "1");
  // The record holds 0 in place of the two IPv6 servers; had Apply stored it as it is, DNS1 and
  // DNS2 would differ from the earlier section.
  EXPECT_EQ(servers(QuorinSection()), servers(quorin));

  // An emptied field deletes its server and name.
  sheet = Open();
  SetText(sheet->server(), 1038, "");
  sheet->OnApply();
  const std::map<std::string, std::string> after = QuorinSection();
  EXPECT_EQ(after.count("DNS1"), 0u);
  EXPECT_EQ(after.count("DNS-Name1"), 0u);
  EXPECT_EQ(after.at("DNS2"), "2001:db8::3:5");
  EXPECT_EQ(after.at("DNS3"), "192.0.2.9");
}

TEST_F(PreferencesTest, DialupBoxEmptiesTheRowsAtOnceAndCancelStoresNothing) {
  StartServer("Domain=home.lan\nDNS1=192.0.2.7\nDNS-Name1=a.example\nUseTLS=1\n");
  PreferencesSheet* sheet = Open();
  QWidget* page = sheet->server();
  EXPECT_TRUE(Control<QCheckBox>(page, 1125)->isChecked());
  // Checking box 1074 clears and locks the four addresses (1038 to 1041), their names (1126 to
  // 1129) and the TLS box without waiting for Apply.
  Click(page, 1074);
  EXPECT_FALSE(Control<QCheckBox>(page, 1125)->isChecked());
  EXPECT_FALSE(Control<QCheckBox>(page, 1125)->isEnabled());
  for (int id : {1038, 1039, 1040, 1041, 1126, 1127, 1128, 1129}) {
    EXPECT_EQ(Text(page, id), "") << id;
    EXPECT_FALSE(Control<QLineEdit>(page, id)->isEnabled()) << id;
  }
  EXPECT_TRUE(Control<QPushButton>(page, 1130)->isEnabled()) << "the certificate stays reachable";
  Click(page, 1074);
  EXPECT_TRUE(Control<QCheckBox>(page, 1125)->isEnabled());
  EXPECT_TRUE(Control<QLineEdit>(page, 1038)->isEnabled());
  EXPECT_EQ(Text(page, 1038), "") << "unchecking does not bring the rows back";
  EXPECT_TRUE(sheet->apply_button()->isEnabled());

  // The button named 2 cancels. The page was emptied above, so the values checked next show that
  // none of that reached the server.
  Click(sheet, 2);
  EXPECT_EQ(sheet->result(), QDialog::Rejected);
  ServerSettings s = Stored();
  ASSERT_EQ(s.DnsCount, 1);
  EXPECT_EQ(s.DnsAddr[0], Address("192.0.2.7"));
  EXPECT_STREQ(s.DnsName[0], "a.example");
  EXPECT_EQ(s.UseTLS, 1);
  EXPECT_EQ(s.AutoDNS, 0);
}

TEST_F(PreferencesTest, SecondaryServerNeedsAValidAddress) {
  StartServer("Domain=home.lan\nPrimary=192.0.2.50\n");
  QWidget* page = Open()->server();
  EXPECT_TRUE(Control<QCheckBox>(page, 1062)->isChecked());
  EXPECT_EQ(Text(page, 1063), "192.0.2.50");
  EXPECT_TRUE(Control<QLineEdit>(page, 1063)->isEnabled());

  struct Case {
    bool checked;
    const char* text;
    const char* stored;
  };
  for (const Case& c :
       {Case{true, "", "0.0.0.0"}, Case{true, "1.2.3", "0.0.0.0"}, Case{true, "192.0.2.60", "192.0.2.60"},
        Case{false, "192.0.2.61", "0.0.0.0"}, Case{true, "192.0.2.300", "0.0.0.0"}}) {
    PreferencesSheet* sheet = Open();
    page = sheet->server();
    // A click toggles, so it is sent only when the box is not yet in the wanted state.
    if (Control<QCheckBox>(page, 1062)->isChecked() != c.checked) Click(page, 1062);
    EXPECT_EQ(Control<QLineEdit>(page, 1063)->isEnabled(), c.checked) << "the field follows the box";
    SetText(page, 1063, c.text);
    // A bad address does not hold the sheet open: OK still accepts and stores the address as 0.
    sheet->OnOk();
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    uint32_t expected = 0;
    ASSERT_TRUE(ParseIPv4(c.stored, &expected));
    EXPECT_EQ(Stored().Primary, expected) << c.checked << " " << c.text;
  }
  page = Open()->server();
  EXPECT_FALSE(Control<QCheckBox>(page, 1062)->isChecked());
  EXPECT_EQ(Text(page, 1063), "");
  EXPECT_FALSE(Control<QLineEdit>(page, 1063)->isEnabled());
}

TEST_F(PreferencesTest, CacheFieldsTakeDefaultsWhenEmptyAndKeepValuesThatAreNoNumber) {
  StartServer("Domain=home.lan\nServerTTL=30\nClientTTL=600\nCacheEntries=100\nCacheA=5\nCacheAAAA=6\n");
  PreferencesSheet* sheet = Open();
  QWidget* page = sheet->cache();
  EXPECT_EQ(Text(page, 1054), "30");
  EXPECT_EQ(Text(page, 1053), "600");
  EXPECT_EQ(Text(page, 1056), "100");
  SetText(page, 1054, "");
  SetText(page, 1053, "");
  SetText(page, 1056, "");
  SetText(page, 1138, "abc");
  // The leading blank is skipped and reading stops at the x, which gives 7.
  SetText(page, 1139, " 7x");
  Click(page, 1052);
  sheet->OnApply();

  ServerSettings s = Stored();
  EXPECT_EQ(s.ServerTTL, 0);
  // An empty client limit is stored with all 32 bits set; the cast makes the comparison
  // independent of the field's sign.
  EXPECT_EQ(static_cast<uint32_t>(s.ClientTTL), 0xFFFFFFFFu);
  EXPECT_EQ(s.CacheEntries, 2048);
  EXPECT_EQ(s.CacheA, 5) << "not a number: the old value stays";
  EXPECT_EQ(s.CacheAAAA, 7) << "a number at the start is read";
  EXPECT_EQ(s.CacheDump, 1);

  page = Open()->cache();
  EXPECT_EQ(Text(page, 1054), "") << "0 shows empty";
  EXPECT_EQ(Text(page, 1053), "") << "no limit shows empty";
  // Unlike the two times, an empty entry count is replaced by a real number, which then shows in
  // the field.
  EXPECT_EQ(Text(page, 1056), "2048");
  EXPECT_EQ(Text(page, 1138), "5");
  EXPECT_TRUE(Control<QCheckBox>(page, 1052)->isChecked());
}

TEST_F(PreferencesTest, ClearCacheEmptiesTheServersCacheAndRefillsTheCacheView) {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  // The last column lies 1000 seconds ahead, so the entry is not out of date when the server reads
  // the dump at its start. The file has to be written before StartServer.
  WriteTextFile(dir_.File("cache.dmp"), "far.example\tA\t192.0.2.9\t" + std::to_string(now + 1000) + "\n");
  StartServer("Domain=home.lan\nCacheDump=1\n");
  Panel.view_mode = 1;
  MainWindow* w = Window();
  // Polls directly instead of waiting for a timer.
  w->StatusPoll(1);
  // The row must be there first; without it, the empty list at the end would prove nothing.
  ASSERT_EQ(w->list()->topLevelItemCount(), 1);

  PreferencesSheet* sheet = Open();
  Click(sheet->cache(), 1055);
  EXPECT_FALSE(sheet->apply_button()->isEnabled()) << "clearing acts at once, it is no change to apply";
  // Lets the window handle what the clearing has queued before its list is counted.
  QApplication::processEvents();
  EXPECT_EQ(w->list()->topLevelItemCount(), 0);
}

TEST_F(PreferencesTest, GeneralPageStoresLogBlockingAndTheServedAddresses) {
  StartServer("Domain=home.lan\nLog=1\nCreateLog=0\nBlocking=1\n");
  const ServerSettings before = Stored();
  ASSERT_GE(before.InterfaceCount, 1) << "the host has at least its loopback address";
  EXPECT_EQ(before.IncludeMask, 0u);

  PreferencesSheet* sheet = Open();
  // Item rectangles and mouse clicks need a list that is laid out, so the sheet is really shown
  // and the test waits for it.
  sheet->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  QWidget* page = sheet->general();
  QTreeWidget* list = sheet->general()->addresses();
  ASSERT_EQ(list->topLevelItemCount(), before.InterfaceCount);
  int loopback = 0;
  // Row j shows interface j of the record, and the mask checked below uses the same index as its
  // bit number.
  for (int j = 0; j < before.InterfaceCount; j++) {
    char text[kIPv4TextSize];
    EXPECT_EQ(list->topLevelItem(j)->text(0).toStdString(), FormatIPv4(before.InterfaceAddr[j], text));
    if (before.InterfaceAddr[j] == Address("127.0.0.1")) loopback = j;
  }
  EXPECT_TRUE(Control<QRadioButton>(page, 1071)->isChecked());
  EXPECT_TRUE(Control<QRadioButton>(page, 1072)->isEnabled());

  QTreeWidgetItem* row = list->topLevelItem(loopback);
  const QRect rect = list->visualItemRect(row);
  // visualItemRect gives viewport coordinates, so the click has to go to the viewport and not to
  // the list itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  EXPECT_TRUE(list->selectedItems().isEmpty()) << "the highlight is taken off so the image shows";
  EXPECT_TRUE(sheet->apply_button()->isEnabled());
  Click(page, 1072);
  Click(page, 1120);
  sheet->OnApply();
  ServerSettings s = Stored();
  // One click sets the bit of that row alone: with the loopback address in row 2 the mask would be
  // 1 << 2 = 4.
  EXPECT_EQ(s.IncludeMask, 1u << loopback);
  EXPECT_EQ(s.CreateLog, 1);
  EXPECT_EQ(s.Blocking, 0);
  EXPECT_EQ(s.Log, 1);

  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  // Unchecking the log box locks the log file choice at once, before Apply.
  Click(page, 1069);
  EXPECT_FALSE(Control<QRadioButton>(page, 1072)->isEnabled()) << "no log: no log file period";
  sheet->OnApply();
  s = Stored();
  EXPECT_EQ(s.IncludeMask, 0u) << "the second click takes the address out again";
  EXPECT_EQ(s.Log, 0);
}

// Kept beside the fixed record: the box shows the file's value, and Apply
// stores it before the record, whose replacement makes the server use it.
TEST_F(PreferencesTest, BlockBeforeForwardBoxShowsStoresAndTakesEffect) {
  WriteTextFile(dir_.File("domains.blk"), "blocked.example.test\n");
  StartServer("Domain=home.lan\nBlockBeforeForward=1\n");
  // No external server: a blocked name gets the block address only here.
  auto answered_here = [&] {
    // The +short form prints just the answer, so finding the block address there means that the
    // server answered by itself.
    return server_->Dig("+short blocked.example.test A").output.find("127.0.0.1") != std::string::npos;
  };
  EXPECT_TRUE(answered_here());
  // The file starts with the value on, so the first round turns it off and the second on again;
  // the box therefore opens in the opposite state of the one each round wants.
  for (bool on : {false, true}) {
    PreferencesSheet* sheet = Open();
    QCheckBox* box = Control<QCheckBox>(sheet->general(), 1200);
    EXPECT_EQ(box->isChecked(), !on) << "as the file holds it";
    EXPECT_TRUE(box->isEnabled());
    box->click();
    EXPECT_TRUE(sheet->apply_button()->isEnabled());
    sheet->OnApply();
    const std::string file = ReadTextFile(dir_.File("quorin.conf"));
    EXPECT_EQ(file.find("BlockBeforeForward=1") != std::string::npos, on) << file;
    EXPECT_EQ(file.find("BlockBeforeForward") != std::string::npos, on) << "the default is stored as no value";
    // Asks the same running server, so the change has to work without a restart.
    EXPECT_EQ(answered_here(), on);
  }
}

// The forwarding values kept beside the record, as one control of a page
// shows them: a box as "1" or "", a number field as its text.
std::string Shown(QWidget* control) {
  if (auto* box = qobject_cast<QCheckBox*>(control)) return box->isChecked() ? "1" : "";
  // Whatever is not a check box is taken to be a line edit, so callers may pass only these two
  // kinds.
  return qobject_cast<QLineEdit*>(control)->text().toStdString();
}

// For a box, any non-empty value means checked. It is clicked, not set, because setChecked sends
// no clicked signal, and it is clicked only when its state differs.
void Enter(QWidget* control, const std::string& value) {
  if (auto* box = qobject_cast<QCheckBox*>(control)) {
    if (box->isChecked() != !value.empty()) box->click();
  } else {
    qobject_cast<QLineEdit*>(control)->setText(QString::fromStdString(value));
  }
}

// What the server reads back by key (command 48); "" when not set.
std::string ServerValue(const char* key) {
  char text[256];
  EXPECT_EQ(ReadServerSetting("Quorin", key, text, sizeof text), 1) << key;
  return text;
}

TEST_F(PreferencesTest, ForwardingValuesShowAndStoreByKeyWithTheDefaultAsNoValue) {
  struct Case {
    const char* key;
    // A plain function pointer, which lambdas without captures convert to. They name QWidget* as
    // return type because it must match the pointer's exactly, while the pages have types of their
    // own.
    QWidget* (*page)(PreferencesSheet*);
    int id;
    const char* in_file;
    const char* next;
  };
  const Case cases[] = {
      {"CacheAddresses", [](PreferencesSheet* s) -> QWidget* { return s->cache(); }, 1201, "1", "1"},
      {"NextOnServfail", [](PreferencesSheet* s) -> QWidget* { return s->server(); }, 1202, "1", "1"},
      {"ServeStale", [](PreferencesSheet* s) -> QWidget* { return s->cache(); }, 1203, "86400", "3600"},
  };
  StartServer("Domain=home.lan\nCacheAddresses=1\nNextOnServfail=1\nServeStale=86400\n");
  // Each value goes through two rounds: from the file's value to empty with Apply, then from empty
  // to the next value with OK. ServeStale, for example, runs from 86400 to nothing to 3600.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    PreferencesSheet* sheet = Open();
    QWidget* control = Control<QWidget>(c.page(sheet), c.id);
    EXPECT_EQ(Shown(control), c.in_file) << "as the file holds it";
    EXPECT_TRUE(control->isEnabled());
    Enter(control, "");
    EXPECT_TRUE(sheet->apply_button()->isEnabled());
    sheet->OnApply();
    std::string file = ReadTextFile(dir_.File("quorin.conf"));
    EXPECT_EQ(file.find(c.key), std::string::npos) << "the default is stored as no value\n" << file;
    EXPECT_EQ(ServerValue(c.key), "");

    // Opening again replaces the sheet, so the control has to be looked up anew; the old pointer
    // is dead.
    sheet = Open();
    control = Control<QWidget>(c.page(sheet), c.id);
    EXPECT_EQ(Shown(control), "");
    Enter(control, c.next);
    sheet->OnOk();
    file = ReadTextFile(dir_.File("quorin.conf"));
    // The line break belongs to the search text, so that 3600 cannot match the start of a longer
    // number.
    EXPECT_NE(file.find(std::string(c.key) + "=" + c.next + "\n"), std::string::npos) << file;
    EXPECT_EQ(ServerValue(c.key), c.next);
    EXPECT_EQ(Shown(Control<QWidget>(c.page(Open()), c.id)), c.next);
  }
}

// The stale-answer time reads like the other number fields, and what the
// server would take as off is stored as no value.
TEST_F(PreferencesTest, ServeStaleFieldKeepsNonNumbersAndStoresNegativeAsOff) {
  StartServer("Domain=home.lan\nServeStale=600\n");
  struct Case {
    const char* typed;
    const char* stored;
  };
  // The cases build on each other: "abc" is expected to leave the 120 of the case before.
  // 4294967295 lies above the largest signed 32-bit number and is stored like -1, as off, while
  // 2147483647 is that largest number and is kept.
  for (const Case& c : {Case{" 120s", "120"}, Case{"abc", "120"}, Case{"-1", ""}, Case{"4294967295", ""},
                        Case{"2147483647", "2147483647"}}) {
    PreferencesSheet* sheet = Open();
    SetText(sheet->cache(), 1203, c.typed);
    sheet->OnApply();
    EXPECT_EQ(ServerValue("ServeStale"), c.stored) << c.typed;
  }
}

TEST_F(PreferencesTest, OthersPageEnablingAndGatewayAddress) {
  // Routing stays off throughout: with it on, the server would act on the
  // host's routes.
  StartServer("Domain=home.lan\nGateway=192.0.2.1\n");
  PreferencesSheet* sheet = Open();
  QWidget* page = sheet->others();
  // The address is shown although routing is off and the field is locked.
  EXPECT_EQ(Text(page, 1119), "192.0.2.1");
  EXPECT_FALSE(Control<QLineEdit>(page, 1119)->isEnabled());
  EXPECT_FALSE(Control<QCheckBox>(page, 1122)->isEnabled());
  Click(page, 1121);
  EXPECT_TRUE(Control<QLineEdit>(page, 1119)->isEnabled());
  EXPECT_TRUE(Control<QCheckBox>(page, 1122)->isEnabled());
  // The second click takes the box back before Apply, so routing never reaches the server as on.
  Click(page, 1121);
  EXPECT_FALSE(Control<QLineEdit>(page, 1119)->isEnabled());

  // The field is locked again here, yet its text is still read and stored, independent of the
  // routing box.
  SetText(page, 1119, "192.0.2.254");
  sheet->OnApply();
  EXPECT_EQ(Stored().Gateway, Address("192.0.2.254"));
  EXPECT_EQ(Stored().Routing, 0);
  // Three parts make no IPv4 address. The same sheet is used again, as Apply leaves it open.
  SetText(page, 1119, "192.0.2");
  sheet->OnApply();
  EXPECT_EQ(Stored().Gateway, 0u) << "an invalid address is stored as none";
}

// What must be disabled when the pages are not editable.
void ExpectReadOnly(PreferencesSheet* sheet) {
  for (int id : {1069, 1072, 1071, 1120, 1200}) EXPECT_FALSE(Control<QWidget>(sheet->general(), id)->isEnabled()) << id;
  EXPECT_FALSE(sheet->general()->addresses()->isEnabled());
  for (int id : {1062, 1063, 1075, 1074, 1125, 1038, 1039, 1040, 1041, 1126, 1127, 1128, 1129, 1202})
    EXPECT_FALSE(Control<QWidget>(sheet->server(), id)->isEnabled()) << id;
  for (int id : {1054, 1053, 1056, 1138, 1139, 1203, 1201, 1052, 1055})
    EXPECT_FALSE(Control<QWidget>(sheet->cache(), id)->isEnabled()) << id;
  for (int id : {1121, 1122, 1119}) EXPECT_FALSE(Control<QWidget>(sheet->others(), id)->isEnabled()) << id;
  // The certificate button stays usable in both cases that call this: without administrator rights
  // and without a reachable server.
  EXPECT_TRUE(Control<QWidget>(sheet->server(), 1130)->isEnabled());
  EXPECT_TRUE(sheet->language()->list()->isEnabled()) << "the language is the user's own";
}

TEST_F(PreferencesTest, ViewModeShowsEveryPageDisabled) {
  StartServer("Domain=home.lan\nLog=1\n");
  // Has to be set before the sheet opens, because the pages are checked right after they are
  // built. The reset in TearDown turns it back on for the next test.
  Panel.is_administrator = false;
  PreferencesSheet* sheet = Open();
  EXPECT_TRUE(SettingsReadable);
  EXPECT_TRUE(Control<QCheckBox>(sheet->general(), 1069)->isChecked()) << "the values still show";
  ExpectReadOnly(sheet);
}

TEST_F(PreferencesTest, ControlFailuresGoToTheStatusBar) {
  StartServer();
  // The window is needed although the test hardly touches it: its bottom bar is where the sheet's
  // errors appear.
  MainWindow* w = Window();
  PreferencesSheet* sheet = Open();
  EXPECT_TRUE(SettingsReadable);
  // Makes a change while the server still runs, so that Apply has something to send once it has
  // stopped.
  Click(sheet->general(), 1120);
  server_->Stop();
  sheet->OnApply();
  EXPECT_EQ(w->bottom_bar()->text().toStdString(), "DNS Server service not active");

  // Clears the old message; otherwise the next check would pass without a new one.
  w->bottom_bar()->SetText("");
  sheet = Open();
  EXPECT_FALSE(SettingsReadable);
  EXPECT_EQ(w->bottom_bar()->text().toStdString(), "DNS Server service not active");
  ExpectReadOnly(sheet);

  w->bottom_bar()->SetText("");
  Click(sheet->cache(), 1055);  // disabled: no request
  EXPECT_EQ(w->bottom_bar()->text().toStdString(), "");
  // Called directly, past the locked button, to reach the request that fails.
  sheet->cache()->ClearCache();
  EXPECT_EQ(w->bottom_bar()->text().toStdString(), "DNS Server service not active");
}

TEST_F(PreferencesTest, CertificateDialogWithoutTlsShowsSingleBlanks) {
  StartServer();
  CertificateDialog dialog(nullptr);
  EXPECT_EQ(dialog.objectName().toStdString(), "116");
  EXPECT_EQ(Control<QLabel>(&dialog, 1134)->text().toStdString(), " ");
  EXPECT_EQ(Control<QLabel>(&dialog, 1135)->text().toStdString(), " ");
  // The button named 1 is the dialog's OK.
  Click(&dialog, 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  server_->Stop();
  CertificateDialog failed(nullptr);
  EXPECT_EQ(Control<QLabel>(&failed, 1134)->text().toStdString(), " ") << "a failed request shows the blank alone";
}

TEST(CertificateNameTest, FirstOrganisationUnitAndCommonNameStartLines) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A comma before the first O, OU or CN becomes a line break and its blank stays; C and ST get
  // none. In the second case the CN at the very start has no comma before it, so the first one to
  // break at is CN=b, while the second O stays on its line.
  for (const Case& c : {
           Case{" C=DE, O=Acme, OU=Ops, CN=dns.example", " C=DE\n O=Acme\n OU=Ops\n CN=dns.example"},
           Case{" CN=a, CN=b, O=x, O=y", " CN=a\n CN=b\n O=x, O=y"},
           Case{" C=US, ST=CA, CN=x", " C=US, ST=CA\n CN=x"},
           Case{" ", " "},
       })
    EXPECT_EQ(BreakCertificateName(c.in), c.out) << c.in;
}

TEST_F(PreferencesTest, LanguagePageListsFilesAndApplyChoosesOne) {
  // A destructor puts the directory back even when a failed ASSERT leaves the test early, which a
  // last statement would not do.
  struct ProgramDir {
    std::string saved = Panel.program_dir;
    ~ProgramDir() { Panel.program_dir = saved; }
  } restore;
  Panel.program_dir = dir_.path() + "/";
  RunCommand("mkdir -p " + dir_.File("Languages"));
  WriteTextFile(dir_.File("Languages/deutsch.ini"),
                "[Common]\nLANGUAGE=Deutsch\nVERSION=2.0.17\nAUTHOR=Anna Beispiel\n"
                "[Strings]\nPREFERENCES=Einstellungen\nGeneral=Allgemein\n"
                "[Control]\nLOG=Protokollieren\nCERT_TO=Ausgestellt f\xC3\xBCr:\n");
  StartServer();

  PreferencesSheet* sheet = Open();
  // deutsch.ini exists but has not been chosen, so the sheet opens with the built-in texts.
  EXPECT_EQ(sheet->windowTitle().toStdString(), "Preferences");
  EXPECT_EQ(sheet->tabs()->count(), 5);
  EXPECT_EQ(sheet->tabs()->tabText(4).toStdString(), "Language");
  QWidget* page = sheet->language();
  EXPECT_EQ(Text(page, 1061), "English");
  QTreeWidget* list = sheet->language()->list();
  EXPECT_EQ(list->headerItem()->text(0).toStdString(), "Module");
  EXPECT_EQ(list->headerItem()->text(2).toStdString(), "Version");
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), "English");
  QTreeWidgetItem* german = list->topLevelItem(1);
  EXPECT_EQ(german->text(0).toStdString(), "Deutsch.ini");
  EXPECT_EQ(german->text(1).toStdString(), "Deutsch");
  EXPECT_EQ(german->text(2).toStdString(), "2.0.17");

  sheet->OnApply();
  EXPECT_EQ(ReadUserText("Language", 63), "") << "nothing selected: nothing stored";
  // Making the row current is enough to select it: the author appears and the sheet counts it as a
  // change.
  list->setCurrentItem(german);
  EXPECT_EQ(Text(page, 1067), "Anna Beispiel");
  EXPECT_TRUE(sheet->apply_button()->isEnabled());
  sheet->OnApply();
  EXPECT_EQ(ReadUserText("Language", 63), "Deutsch.ini");
  // Apply loads the chosen file at once, so sheets and dialogs opened from here on use its texts.
  EXPECT_EQ(Language.file, dir_.File("Languages/deutsch.ini"));

  sheet = Open();
  EXPECT_EQ(sheet->windowTitle().toStdString(), "Einstellungen");
  EXPECT_EQ(sheet->tabs()->tabText(0).toStdString(), "Allgemein");
  EXPECT_EQ(sheet->tabs()->tabText(1).toStdString(), "Server") << "no key: the page's own caption";
  EXPECT_EQ(Control<QCheckBox>(sheet->general(), 1069)->text().toStdString(), "Protokollieren");
  EXPECT_EQ(Text(sheet->language(), 1061), "Deutsch");
  CertificateDialog dialog(nullptr);
  EXPECT_EQ(Control<QLabel>(&dialog, 1132)->text().toStdString(), "Ausgestellt f\xC3\xBCr:");
  // The file has a text for one of the two labels, and the other keeps its built-in one; a partly
  // translated file is usable.
  EXPECT_EQ(Control<QLabel>(&dialog, 1133)->text().toStdString(), "Issued by:");

  // Choosing the built-in row stores the word English and does not delete the setting, so it
  // remains a choice of its own.
  sheet->language()->list()->setCurrentItem(sheet->language()->list()->topLevelItem(0));
  sheet->OnOk();
  EXPECT_EQ(ReadUserText("Language", 63), "English");
  EXPECT_EQ(Language.file, "") << "the built-in row is no file";
}

}  // namespace
