// The address field filter with real key events and the clipboard, the
// language files as the panel finds and applies them, and the gateway
// indicator following a namespace's routing table.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <chrono>
#include <thread>

#include "panel/address_edit.h"
#include "panel/gateway_monitor.h"
#include "panel/language.h"
#include "panel/main_window.h"
#include "panel/panel_state.h"
#include "tests/support/test_support.h"

namespace {

// The filter works on key events, so the tests drive a real field. GoogleTest builds a new fixture
// for each test, which gives each one an empty field; as a widget, it needs the QApplication to
// exist first.
class AddressEditTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallAddressEdit(&edit_); }
  // Sends one click per character, so each key is judged against the text the keys before it left
  // behind.
  void Type(const char* keys) {
    for (const char* k = keys; *k; k++) QTest::keyClick(&edit_, *k);
  }
  std::string Text() const { return edit_.text().toStdString(); }
  QLineEdit edit_;
};

TEST_F(AddressEditTest, TypingFollowsTheDottedRules) {
  Type("123.");
  EXPECT_EQ(Text(), "123.");
  edit_.clear();
  Type("25");
  Type("6");
  EXPECT_EQ(Text(), "25") << "256 is refused";
  Type("5");
  EXPECT_EQ(Text(), "255");
  Type(".1.2.3.4x");
  EXPECT_EQ(Text(), "255.1.2.34") << "a fourth dot and letters are refused";
  // setText sends no key event, so it can put the field into a given state without passing the
  // filter.
  edit_.setText("255.255.255.255");
  Type("1");
  EXPECT_EQ(Text(), "255.255.255.255");
  edit_.setCursorPosition(0);
  QTest::keyClick(&edit_, Qt::Key_Delete);
  EXPECT_EQ(Text(), "55.255.255.255") << "Delete works in a full field";
  // Removing a dot joins two numbers: fine while the result is below 256.
  edit_.setText("25.5");
  // Position 3 is just behind the dot, so Backspace would join 25 and 5 into 255, which is
  // allowed.
  edit_.setCursorPosition(3);
  QTest::keyClick(&edit_, Qt::Key_Backspace);
  EXPECT_EQ(Text(), "255");
  edit_.setText("25.6");
  // The same key would now make 256, so the dot has to stay.
  edit_.setCursorPosition(3);
  QTest::keyClick(&edit_, Qt::Key_Backspace);
  EXPECT_EQ(Text(), "25.6");
  edit_.setCursorPosition(0);
  QTest::keyClick(&edit_, Qt::Key_Backspace);
  EXPECT_EQ(Text(), "25.6") << "nothing before the caret";
}

TEST_F(AddressEditTest, PasteGoesThroughTheSameCheck) {
  QApplication::clipboard()->setText("10.0.0.1");
  QTest::keyClick(&edit_, Qt::Key_V, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(Text(), "10.0.0.1");

  edit_.clear();
  // An overlong paste is refused as a whole; its first 15 characters are not taken.
  QApplication::clipboard()->setText("192.168.100.100x");  // 16 bytes: too long
  QTest::keyClick(&edit_, Qt::Key_V, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(Text(), "");

  // The letters fall out and the nines arrive one by one: 9, then 99, while a third would make 999
  // and is refused.
  QApplication::clipboard()->setText("a9b9c9");
  QTest::keyClick(&edit_, Qt::Key_V, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(Text(), "99") << "only dots and digits are typed, each checked";
}

TEST(IpAddressEdit, TypingAndPasteTakeIPv6Text) {
  QLineEdit edit;
  InstallIpAddressEdit(&edit);
  // Behind the % the letters l and o are accepted although they are no hex digits, since a zone
  // can be an interface name.
  QTest::keyClicks(&edit, "fe80::1x%lo");
  EXPECT_EQ(edit.text(), "fe80::1%lo") << "x is no hex digit";
  edit.clear();
  QApplication::clipboard()->setText("2001:DB8::g53");
  QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(edit.text(), "2001:DB8::53") << "each pasted character checked";
  edit.clear();
  // A 1 is acceptable on its own, so an empty result shows that the length of the whole paste is
  // checked first.
  QApplication::clipboard()->setText(QString(56, '1'));  // longer than the field
  QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(edit.text(), "");
}

void ResetLanguage() { Language = LanguageState{"", "", "Veltrin DNS Server", "Failed to create dialog"}; }

// Panel.program_dir and Language are globals that outlive a test, so both are put back afterwards.
// LC_ALL and LC_MESSAGES outrank LANG in the POSIX locale rules and are overridden here, so that
// the LANG a test sets can decide.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = Panel.program_dir;
    Panel.program_dir = dir_.path() + "/";
    RunCommand("mkdir -p " + dir_.File("Languages"));
    ResetLanguage();
  }
  void TearDown() override {
    Panel.program_dir = saved_dir_;
    ResetLanguage();
  }
  void Write(const std::string& name, const std::string& text) { WriteTextFile(dir_.File("Languages/" + name), text); }

  // Must stay declared before user_, whose initializer already asks it for a path.
  TempDir dir_;
  ScopedEnv user_{"VELTRIN_USER_CONFIG", dir_.File("user.conf")};
  ScopedEnv all_{"LC_ALL", ""};
  ScopedEnv messages_{"LC_MESSAGES", ""};
  std::string saved_dir_;
};

TEST_F(LanguageTest, GermanUsersGetDeutschUnlessTheyChoseAnother) {
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  LoadLanguage();
  EXPECT_EQ(Language.file, "") << "no deutsch.ini: built-in texts";
  Write("deutsch.ini", "[Common]\nLANGUAGE=Deutsch\nTitle=Veltrin DNS-Server\n[Strings]\nREADY=Bereit auf Port\n");
  LoadLanguage();
  EXPECT_EQ(Language.file, dir_.File("Languages/deutsch.ini"));
  EXPECT_EQ(Language.title, "Veltrin DNS-Server");
  EXPECT_EQ(LoadText(12, "READY", 63), "Bereit auf Port");
  EXPECT_EQ(LoadText(14, "ERROR_PIPE", 63), "DNS Server service not active") << "missing key: built-in";
  EXPECT_EQ(Language.failed, "Failed to create dialog");

  // The stored choice beats the locale: LANG is still German and deutsch.ini still exists, yet the
  // built-in texts return.
  WriteUserSetting("Language", "English");
  LoadLanguage();
  EXPECT_EQ(Language.file, "") << "the built-in English row is no file";
  EXPECT_EQ(LoadText(12, "READY", 63), "Ready on Port");
}

TEST_F(LanguageTest, AFileWithoutLanguageIsListedButNotUsed) {
  Write("klingon.ini", "[Common]\nVERSION=1.0\n[Strings]\nREADY=Qapla\n");
  Write("deutsch.ini", "[Common]\nLANGUAGE=Deutsch\nVERSION=2.0.18\nAUTHOR=Veltrin\n");
  Write("cyrillic.ini", "[Common]\nLANGUAGE=\xD0\xF3\xF1\xF1\xEA\xE8\xE9\nCP=1251\n");
  WriteUserSetting("Language", "klingon.ini");
  LoadLanguage();
  EXPECT_EQ(Language.file, "");
  EXPECT_EQ(LoadText(12, "READY", 63), "Ready on Port");

  std::vector<LanguageRow> rows = LanguageRows();
  // The built-in English row comes first, then the three files. Their expected order fits the
  // language texts, not the file names: the file without a language, Deutsch, then the Russian
  // one. File names are listed with a capital first letter.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].module, "English") << "no file is English";
  EXPECT_EQ(rows[0].version, "2.0.18");
  EXPECT_EQ(rows[1].module, "Klingon.ini");
  EXPECT_EQ(rows[1].language, "");
  EXPECT_EQ(rows[2].module, "Deutsch.ini");
  EXPECT_EQ(rows[3].language, "Русский") << "converted from its code page";
  EXPECT_EQ(LanguageAuthor("Deutsch.ini"), "Veltrin") << "the listed name finds the file";

  // Choosing a listed row stores its first column; the file is found
  // although its name differs in letter case.
  WriteUserSetting("Language", "Deutsch.ini");
  LoadLanguage();
  EXPECT_EQ(Language.file, dir_.File("Languages/deutsch.ini"));

  // A file that calls its language English, even in lower case, takes the place of the built-in
  // row.
  Write("english.ini", "[Common]\nLANGUAGE=english\n");
  for (const LanguageRow& row : LanguageRows()) EXPECT_NE(row.module, "English");
}

TEST_F(LanguageTest, TextsReachTheWindow) {
  Write("test.ini",
        "[Common]\nLANGUAGE=Test\nTitle=Panel\n[Menu]\nFILE=&Datei\nSTART=&Starten\n"
        "[Strings]\nENTRIES=Eintr\xC3\xA4ge\nMODE=two\\nlines \\\\ \\% end\\\nREMOVE=\nFAILED=Kein Dialog\n");
  WriteUserSetting("Language", "test.ini");
  LoadLanguage();
  EXPECT_EQ(Language.failed, "Kein Dialog");
  EXPECT_EQ(LoadText(62, "MODE", 63), "two\nlines \\ % end");
  EXPECT_EQ(LoadText(9, "REMOVE", 31), "Remove") << "an empty value falls back";
  Panel.is_administrator = true;
  // The language has to be loaded before this point, because the window and its menus take their
  // texts while they are built.
  MainWindow w;
  w.BuildMenus();
  EXPECT_EQ(w.windowTitle().toStdString(), "Panel");
  EXPECT_EQ(w.menuBar()->findChild<QMenu*>("FILE")->title().toStdString(), "&Datei");
  EXPECT_EQ(w.menuBar()->findChild<QAction*>("135")->text().toStdString(), "&Starten");
  EXPECT_EQ(w.menuBar()->findChild<QAction*>("136")->text().toStdString(), "&Terminate");
}

TEST_F(LanguageTest, TrayIconValueReadsAsANumber) {
  EXPECT_EQ(ReadUserSetting("TrayIcon", 1), 1);
  WriteUserSetting("TrayIcon", "0");
  EXPECT_EQ(ReadUserSetting("TrayIcon", 1), 0);
  // A text that is no number yields the caller's default of 1, not 0.
  WriteUserSetting("TrayIcon", "off");
  EXPECT_EQ(ReadUserSetting("TrayIcon", 1), 1);
  WriteUserSetting("TrayIcon", nullptr);
  EXPECT_EQ(ReadUserSetting("TrayIcon", 1), 1);
}

TEST(GatewayMonitorTest, FollowsTheDefaultRouteOfItsNamespace) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip("link add v0 type veth peer name v1"));
  ASSERT_TRUE(ns.Ip("addr add 10.9.0.2/24 dev v0"));
  ASSERT_TRUE(ns.Ip("link set v0 up"));
  // A veth end has a carrier only while its peer is up too, so both ends are raised.
  ASSERT_TRUE(ns.Ip("link set v1 up"));
  // Waits up to about five seconds (100 rounds of 50 ms) and returns the last state seen, so a
  // timeout shows up as a failed comparison with the actual value.
  auto wait_for = [](uint32_t value) {
    for (int i = 0; i < 100 && Panel.gateway_state.load() != value; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Panel.gateway_state.load();
  };
  ns.Run([&] {
    // 1 differs from the 0 expected below, so the first wait can end well only if the monitor
    // itself has stored the state.
    Panel.gateway_state.store(1);
    EXPECT_EQ(ReadDefaultGateway(), 0u);
    StartGatewayMonitor();
    EXPECT_EQ(wait_for(0), 0u);
    ASSERT_TRUE(ns.Ip("route add default via 10.9.0.20 metric 20"));
    EXPECT_EQ(wait_for(inet_addr("10.9.0.20")), inet_addr("10.9.0.20"));
    // The route with metric 20 stays in place, so the monitor has to compare metrics and not just
    // take the first or oldest default route.
    ASSERT_TRUE(ns.Ip("route add default via 10.9.0.10 metric 10"));
    EXPECT_EQ(wait_for(inet_addr("10.9.0.10")), inet_addr("10.9.0.10")) << "the lowest metric wins";
    ASSERT_TRUE(ns.Ip("route flush default"));
    EXPECT_EQ(wait_for(0), 0u);
    StopGatewayMonitor();
  });
  Panel.gateway_state.store(1);
}

}  // namespace
