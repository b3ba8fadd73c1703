// The Local Domain, Add Entry and Block Domain dialogs against a real
// nimbard: what reaches the server, what the dialogs refuse, and what they
// show.
#include "panel/domain_dialogs.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/control_message.h"
#include "common/zone_header.h"
#include "panel/language.h"
#include "panel/main_window.h"
#include "panel/panel_state.h"
#include "panel/control_client.h"
#include "panel/record_rows.h"
#include "tests/panel/panel_fixture.h"

namespace {

// Holds at least one record of each type the Add Entry dialog knows. Serial 7 is the mark for
// "nothing saved": a save raises it to 8. The last SOA number, 300, is the TTL that new records
// get.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 300\n"
    "@\t3600\tNS\tns1\n"
    "@\t3600\tMX\t10\tmail\n"
    "ns1\t3600\tA\t127.0.0.1\n"
    "mail\t3600\tA\t192.168.0.7\n"
    "www\t3600\tCNAME\tpc\n"
    "v6\t3600\tAAAA\t2001:db8::5\n"
    "_sip._tcp\t3600\tSRV\t1 2 443 srv.home.lan.\n"
    "pc\t3600\tA\t192.168.0.5\n";

// Collects the messages as "caption|text" in place of a message box, so a test can check both the
// wording and that no message came.
std::vector<std::string> Errors;
void CatchError(const std::string& caption, const std::string& text) { Errors.push_back(caption + "|" + text); }

// The dialogs name their controls by decimal id. In Add Entry, 1022 is the name, 1006 the IPv4
// address, 1003 the value of the other types, 1009 the third field, 1017 to 1019 the labels and 1
// the OK button. An unknown id gives null.
QLineEdit* Edit(QWidget* dialog, int id) { return dialog->findChild<QLineEdit*>(QString::number(id)); }
QLabel* Text(QWidget* dialog, int id) { return dialog->findChild<QLabel*>(QString::number(id)); }
QPushButton* Button(QWidget* dialog, int id) { return dialog->findChild<QPushButton*>(QString::number(id)); }
QComboBox* TypeList(QWidget* dialog) { return dialog->findChild<QComboBox*>("1020"); }

// Sets up a zone file and catches errors, then leaves starting the server to each test, because
// some need their own settings or none at all. The helpers ask the server itself, so a check does
// not rely on the panel's copies.
class DomainDialogTest : public PanelServerTest {
 protected:
  void SetUp() override {
    PanelServerTest::SetUp();
    WriteTextFile(dir_.File("name.db"), kZone);
    // The panel's copy of the zone header is global and would carry values from one test into the
    // next.
    memset(&PanelZone, 0, sizeof PanelZone);
    Errors.clear();
    ShowErrorSink = CatchError;
  }
  void TearDown() override {
    // Detached, so that messages from tests outside this fixture do not land in Errors.
    ShowErrorSink = nullptr;
    PanelServerTest::TearDown();
  }

  // Fetches the header fresh from the server, which makes it a check on what was saved and not on
  // what the panel remembers.
  ZoneHeader ServerHeader() {
    alignas(8) uint8_t reply[2040];
    ZoneHeader h{};
    EXPECT_EQ(QueryServer(kCmdReadZoneHeader, 0, nullptr, sizeof h, reply), 1);
    memcpy(&h, reply, sizeof h);
    return h;
  }
  // The database as "name type resource" lines.
  std::vector<std::string> Records() {
    // Uses the same function that fills the panel's record list, so names come back absolute, with
    // their final dot.
    std::vector<ListRow> rows;
    EXPECT_EQ(FillRows(kViewDatabase, ServerSettings{}, 0, &rows), 0);
    std::vector<std::string> out;
    for (const ListRow& r : rows) out.push_back(r.name + " " + r.type + " " + r.resource);
    return out;
  }
  // Gives the handle of the first record with this name and type, or 0 if there is none. Callers
  // that need the record check for 0.
  uint64_t Handle(const std::string& name, const std::string& type) {
    std::vector<ListRow> rows;
    EXPECT_EQ(FillRows(kViewDatabase, ServerSettings{}, 0, &rows), 0);
    for (const ListRow& r : rows)
      if (r.name == name && r.type == type) return r.handle;
    return 0;
  }
  std::vector<std::string> BlockedDomains() {
    ServerSettings s{};
    // The settings passed here come from the test and not from the server, so blocking has to be
    // marked as on for this view.
    s.Blocking = 1;
    std::vector<ListRow> rows;
    EXPECT_EQ(FillRows(kViewDomainBlocks, s, 0, &rows), 0);
    std::vector<std::string> out;
    for (const ListRow& r : rows) out.push_back(r.name);
    // Sorted, so the expectations do not depend on the order in which the server lists its
    // entries.
    std::sort(out.begin(), out.end());
    return out;
  }
  // With +short only the answers are printed, one per line, so a name without a record gives an
  // empty text.
  std::string Dig(const std::string& args) { return server_->Dig("+short " + args).output; }
};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- QualifyName and the loaded line ----

TEST(QualifyNameTest, FollowsTheNameRules) {
  // With this domain the result is as long as the name plus 251: four letters reach the limit of
  // 255, five exceed it.
  const std::string long_label(250, 'a');
  const struct {
    const char* name;
    std::string domain;
    bool ok;
    std::string result;
  } cases[] = {
      {"host1", "home.lan", true, "host1.home.lan"},
      {"host1.other.net.", "home.lan", true, "host1.other.net"},
      {"", "home.lan", true, "home.lan"},
      {"a.b", "home.lan", true, "a.b.home.lan"},
      {"host1", "", false, ""},
      {"host1.other.net.", "", false, ""},               // without a local domain nothing qualifies
      {"x", long_label, true, "x." + long_label},        // 252 characters
      {"xxxxx", long_label, false, ""},                  // 256 characters
      {"xxxx", long_label, true, "xxxx." + long_label},  // 255 characters
  };
  for (const auto& c : cases) {
    // A refused name must leave the caller's text alone, and the marker shows whether it did.
    std::string result = "unchanged";
    EXPECT_EQ(QualifyName(c.name, c.domain, &result), c.ok) << c.name << " in " << c.domain.size();
    EXPECT_EQ(result, c.ok ? c.result : "unchanged") << c.name;
  }
  // The length counts without the final dot, so 255 characters plus a dot pass although 256 were
  // given.
  const std::string absolute = std::string(256, 'b') + ".";
  std::string result;
  EXPECT_FALSE(QualifyName(absolute, "home.lan", &result)) << "256 characters without the dot";
  EXPECT_TRUE(QualifyName(std::string(255, 'b') + ".", "home.lan", &result));
}

// The transfer time is used if the server is a secondary and a transfer time is set; in the other
// cases the line shows when the database was loaded.
TEST(LoadedLineTest, ShowsTheTransferOnlyForASecondary) {
  ZoneHeader h{};
  h.LoadedAt = 1700000000;
  h.RefreshedAt = 1700003600;
  // Builds the expected text with the same local time and locale as the running system, so the
  // test holds in any time zone.
  auto format = [](uint64_t t, const char* suffix) {
    time_t when = static_cast<time_t>(t);
    struct tm local;
    localtime_r(&when, &local);
    char text[128];
    strftime(text, sizeof text, "%x %H:%M:%S", &local);
    return std::string(text) + suffix;
  };
  EXPECT_EQ(LoadedLine(h, true), format(h.RefreshedAt, " (server)"));
  EXPECT_EQ(LoadedLine(h, false), format(h.LoadedAt, " (db)"));
  h.RefreshedAt = 0;  // no transfer yet, or one running
  EXPECT_EQ(LoadedLine(h, true), format(h.LoadedAt, " (db)"));
}

// ---- Add Entry ----

TEST_F(DomainDialogTest, EachTypeReachesTheServer) {
  StartServer();
  const struct {
    // The position in the type list, which also decides which field takes the value.
    int entry;
    const char* name;
    const char* value;  // 1006 for A, else 1003
    const char* more;
    std::string dig;
    std::string answer;
  } cases[] = {
      {0, "host1", "192.168.0.20", "", "host1.home.lan A", "192.168.0.20\n"},
      {1, "", "ns2", "", "home.lan NS", "ns1.home.lan.\nns2.home.lan.\n"},  // the domain itself
      {2, "alias", "pc", "", "alias.home.lan CNAME", "pc.home.lan.\n"},
      {3, "", "20", "mx2.other.net.", "home.lan MX", "10 mail.home.lan.\n20 mx2.other.net.\n"},
      {4, "v6b", "2001:db8::7", "", "v6b.home.lan AAAA", "2001:db8::7\n"},
      {5, "_https._tcp", "10 60 443", "srv2", "_https._tcp.home.lan SRV", "10 60 443 srv2.home.lan.\n"},
  };
  for (const auto& c : cases) {
    AddEntryDialog dialog;
    dialog.show();
    // Set before the fields are filled, because the type decides which of them are in use.
    TypeList(&dialog)->setCurrentIndex(c.entry);
    Edit(&dialog, 1022)->setText(c.name);
    Edit(&dialog, c.entry == 0 ? 1006 : 1003)->setText(c.value);
    Edit(&dialog, 1009)->setText(c.more);
    QTest::mouseClick(Button(&dialog, 1), Qt::LeftButton);
    // Closing is the sign of success: the dialog was shown before, and refused input would have
    // left it open.
    EXPECT_FALSE(dialog.isVisible()) << c.dig;
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.dig;
    std::string answer = Dig(c.dig);
    if (c.entry == 1 || c.entry == 3) {  // order of several answers is the server's
      std::vector<std::string> lines;
      size_t start = 0;
      // Cuts the answer after each line break and keeps the break in the piece, so the sorted
      // pieces can simply be joined again.
      for (size_t nl; (nl = answer.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(answer.substr(start, nl + 1 - start));
      std::sort(lines.begin(), lines.end());
      answer.clear();
      for (const std::string& l : lines) answer += l;
    }
    EXPECT_EQ(answer, c.answer) << c.dig;
  }
  // New records take the zone's TTL; the SRV value and port sit where the server reads them.
  const std::vector<std::string> records = Records();
  EXPECT_TRUE(Contains(records, "_https._tcp.home.lan. SRV 10 60 443   srv2.home.lan."));
  EXPECT_TRUE(Contains(records, "home.lan. MX 20   mx2.other.net."));
  // The full output is needed here, since +short leaves out the TTL.
  EXPECT_NE(server_->Dig("host1.home.lan A").output.find("\t300\tIN\tA\t192.168.0.20"), std::string::npos);
}

// A final dot marks the name as absolute, so home.lan is not added. One added record means one
// save, which takes the serial from 7 to 8.
TEST_F(DomainDialogTest, AbsoluteNamesKeepTheirDomainAndTheSerialGrows) {
  StartServer();
  {
    AddEntryDialog dialog;
    Edit(&dialog, 1022)->setText("host1.other.net.");
    Edit(&dialog, 1006)->setText("10.0.0.1");
    dialog.OnOk();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  EXPECT_TRUE(Contains(Records(), "host1.other.net. A 10.0.0.1"));
  EXPECT_EQ(ServerHeader().Serial, 8u);
  // The zone file was rewritten with the record and the new serial.
  const std::string file = ReadTextFile(dir_.File("name.db"));
  EXPECT_NE(file.find("host1.other.net."), std::string::npos) << file;
  // Opened after the add, so it has to show the new serial and not the one from before.
  LocalDomainDialog domain;
  EXPECT_EQ(Edit(&domain, 1035)->text().toStdString(), "8");
}

// Each row breaks one rule, and the dialog answers by staying open without a word. Records and
// serial are compared at the end to show that none of the attempts reached the server.
TEST_F(DomainDialogTest, InvalidInputKeepsTheDialogOpenWithoutAMessage) {
  StartServer();
  const std::vector<std::string> before = Records();
  // 250 characters, a dot and "home.lan" make 259, above the limit of 255.
  const std::string too_long(250, 'h');  // too long once the domain is added
  // The numbers are checked too: an MX preference must be numeric, and an SRV value needs
  // preference, weight and port, so "10 60" is not enough.
  const struct {
    int entry;
    const char* name;
    const char* value;
    const char* more;
  } cases[] = {
      {0, "host1", "0.0.0.0", ""},
      {0, "host1", "255.255.255.255", ""},
      {0, "", "192.168.0.30", ""},  // A needs a name of its own
      {0, "host1", "192.168.0", ""},
      {1, "", "", ""},
      {2, "", "pc", ""},
      {2, "alias", "", ""},
      {3, "", "x", "mail"},
      {3, "", "10", ""},
      {4, "v6c", "2001:db8::zz", ""},
      {5, "_x._tcp", "10 60", "srv"},
      {5, "_x._tcp", "10 60 443", ""},
      {0, too_long.c_str(), "192.168.0.30", ""},
  };
  for (const auto& c : cases) {
    AddEntryDialog dialog;
    dialog.show();
    TypeList(&dialog)->setCurrentIndex(c.entry);
    Edit(&dialog, 1022)->setText(c.name);
    Edit(&dialog, c.entry == 0 ? 1006 : 1003)->setText(c.value);
    Edit(&dialog, 1009)->setText(c.more);
    dialog.OnOk();
    EXPECT_TRUE(dialog.isVisible()) << c.entry << " " << c.name << " " << c.value;
  }
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Records(), before);
  EXPECT_EQ(ServerHeader().Serial, 7u);
}

// Needs no server, as the labels and fields depend on the chosen type alone.
TEST_F(DomainDialogTest, LabelsAndFieldsFollowTheType) {
  AddEntryDialog dialog;
  QComboBox* types = TypeList(&dialog);
  ASSERT_EQ(types->count(), 6);
  EXPECT_EQ(types->itemText(5).toStdString(), "Service (SRV)");
  EXPECT_EQ(types->currentIndex(), 0);
  const struct {
    const char *name, *value, *more;
    bool address, value_field, more_field;
  } rows[] = {
      {"Hostname:", "IP Address:", " ", true, false, false},
      {"Domain:", "Nameserver:", " ", false, true, false},
      {"Alias:", "Hostname:", " ", false, true, false},
      {"Hostname or Domain:", "Preference:", "Mailserver:", false, true, true},
      {"Hostname:", "IP6 Address:", " ", false, true, false},
      {"Hostname:", "Preference Weight Port:", "Server:", false, true, true},
  };
  // Runs downwards because the list starts at 0: choosing 0 first would be no change and would not
  // test the switch. It also ends on the address type, whose field is typed into below.
  for (int i = 5; i >= 0; i--) {
    types->setCurrentIndex(i);
    EXPECT_EQ(Text(&dialog, 1017)->text().toStdString(), rows[i].name) << i;
    EXPECT_EQ(Text(&dialog, 1018)->text().toStdString(), rows[i].value) << i;
    EXPECT_EQ(Text(&dialog, 1019)->text().toStdString(), rows[i].more) << i;
    // isHidden and not isVisible, because the dialog is not shown and its children would all count
    // as invisible.
    EXPECT_EQ(!Edit(&dialog, 1006)->isHidden(), rows[i].address) << i;
    EXPECT_EQ(!Edit(&dialog, 1003)->isHidden(), rows[i].value_field) << i;
    EXPECT_EQ(!Edit(&dialog, 1009)->isHidden(), rows[i].more_field) << i;
  }
  EXPECT_EQ(dialog.focusWidget(), Edit(&dialog, 1022));
  // The address field takes dotted IPv4 input only.
  QLineEdit* address = Edit(&dialog, 1006);
  address->setFocus();
  // The check works key by key: "a" is dropped, and so is the 6 that would make 256, which leaves
  // 10.0.0.25.
  QTest::keyClicks(address, "10a.0.0.256");
  EXPECT_EQ(address->text().toStdString(), "10.0.0.25");
}

TEST_F(DomainDialogTest, RefusedAddShowsExistAndStaysOpen) {
  StartServer();
  AddEntryDialog dialog;
  dialog.show();
  Edit(&dialog, 1022)->setText("www");  // a CNAME owner takes no other record
  Edit(&dialog, 1006)->setText("192.168.0.40");
  // The input is well formed, so it is sent; the refusal comes from the server, and this time the
  // user gets a message.
  dialog.OnOk();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(Errors, (std::vector<std::string>{"Veltrin DNS Server|An entry with this name already exists."}));
  EXPECT_EQ(ServerHeader().Serial, 7u) << "no save after a refusal";
}

// A selected handle turns Add Entry into a modify dialog that loads the record from the server.
// The selected name goes into the name field with its final dot, so it counts as absolute and the
// domain is not added a second time.
TEST_F(DomainDialogTest, ModifyFillsTheFieldsFromTheRecord) {
  StartServer();
  const struct {
    const char *name, *type;
    int entry;
    const char *address, *value, *more;
  } cases[] = {
      {"mail.home.lan.", "A", 0, "192.168.0.7", "", ""},
      {"home.lan.", "NS", 1, "", "ns1.home.lan.", ""},
      {"www.home.lan.", "CNAME", 2, "", "pc.home.lan.", ""},
      {"home.lan.", "MX", 3, "", "10", "mail.home.lan."},
      {"v6.home.lan.", "AAAA", 4, "", "2001:db8::5", ""},
      {"_sip._tcp.home.lan.", "SRV", 5, "", "1 2 443", "srv.home.lan."},
  };
  for (const auto& c : cases) {
    Panel.selected_name = c.name;
    // Handles are looked up in the running server; they cannot be written into the table.
    Panel.selected_handle = Handle(c.name, c.type);
    ASSERT_NE(Panel.selected_handle, 0u) << c.name;
    AddEntryDialog dialog;
    EXPECT_EQ(TypeList(&dialog)->currentIndex(), c.entry) << c.type;
    EXPECT_EQ(Edit(&dialog, 1022)->text().toStdString(), c.name);
    EXPECT_EQ(Edit(&dialog, 1006)->text().toStdString(), c.address) << c.type;
    EXPECT_EQ(Edit(&dialog, 1003)->text().toStdString(), c.value) << c.type;
    EXPECT_EQ(Edit(&dialog, 1009)->text().toStdString(), c.more) << c.type;
  }
}

// Modify is a remove followed by an add, so the new record replaces the old one and does not stand
// beside it.
TEST_F(DomainDialogTest, ModifyReplacesTheRecord) {
  StartServer();
  Panel.selected_name = "www.home.lan.";
  Panel.selected_handle = Handle("www.home.lan.", "CNAME");
  AddEntryDialog dialog;
  Edit(&dialog, 1003)->setText("mail");
  dialog.OnOk();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(Dig("www.home.lan CNAME"), "mail.home.lan.\n");
  const std::vector<std::string> records = Records();
  // rfind with position 0 tests for a beginning. The space after the name keeps longer names from
  // matching.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.rfind("www.home.lan. ", 0) == 0; }),
            1);
  // The remove saved once, the add's save carries the header copy's serial + 1.
  EXPECT_EQ(ServerHeader().Serial, 8u);
}

// The handle no longer leads to a record when the dialog opens. It then keeps the selected name,
// stays on the address type with an empty value, and OK works as a plain add.
TEST_F(DomainDialogTest, ModifyOfAVanishedRecordAddsAsNew) {
  StartServer();
  const uint64_t handle = Handle("pc.home.lan.", "A");
  ASSERT_NE(handle, 0u);
  ASSERT_GT(SendCommand(kCmdRemoveRecord, 8, &handle), 0);  // another client
  Panel.selected_name = "pc.home.lan.";
  Panel.selected_handle = handle;
  AddEntryDialog dialog;
  EXPECT_EQ(TypeList(&dialog)->currentIndex(), 0);
  EXPECT_EQ(Edit(&dialog, 1022)->text().toStdString(), "pc.home.lan.");
  EXPECT_EQ(Edit(&dialog, 1006)->text().toStdString(), "");
  // The old address is not known any more, so a value has to be entered before OK can succeed.
  Edit(&dialog, 1006)->setText("192.168.0.9");
  dialog.OnOk();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(Dig("pc.home.lan A"), "192.168.0.9\n");
}

// The remove comes before the add. If the server refuses the add, the old record is not put back,
// and the open dialog still holds the input for another try.
TEST_F(DomainDialogTest, RefusedModifyLeavesTheOldRecordRemoved) {
  StartServer();
  Panel.selected_name = "mail.home.lan.";
  Panel.selected_handle = Handle("mail.home.lan.", "A");
  AddEntryDialog dialog;
  dialog.show();
  Edit(&dialog, 1022)->setText("www");  // clashes with the CNAME
  dialog.OnOk();
  EXPECT_TRUE(dialog.isVisible());
  // One message for the refused add; the remove before it succeeded silently.
  EXPECT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Dig("mail.home.lan A"), "");
}

// ---- Local Domain ----

TEST_F(DomainDialogTest, LocalDomainShowsTheHeader) {
  StartServer();
  LocalDomainDialog dialog;
  const struct {
    int id;
    const char* text;
  } fields[] = {{1000, "home.lan"}, {1001, "ns1.home.lan"}, {1002, "hostmaster@home.lan"},
                {1035, "7"},        {1051, "3600"},         {1036, "600"},
                {1037, "86400"},    {1008, "300"}};
  for (const auto& f : fields) EXPECT_EQ(Edit(&dialog, f.id)->text().toStdString(), f.text) << f.id;
  EXPECT_EQ(Text(&dialog, 1066)->text().toStdString(), LoadedLine(ServerHeader(), false));
  EXPECT_NE(Text(&dialog, 1066)->text().toStdString().find(" (db)"), std::string::npos);
  // This server has no primary, so there is nothing to refresh from and the button is hidden.
  EXPECT_TRUE(Button(&dialog, 1065)->isHidden());
  EXPECT_TRUE(Button(&dialog, 1)->isEnabled());
}

// An address needs text on both sides of the "@", and a lone dot counts as empty for the mail
// domain as well as for the local domain. Refused input shows a message and keeps the dialog open.
TEST_F(DomainDialogTest, LocalDomainChecksAndStoresTheMailAddress) {
  StartServer();
  const struct {
    const char* domain;
    const char* mail;
    const char* error;
  } cases[] = {
      {"home.lan", "@home.lan", "Not a valid email address."},
      {"home.lan", "hostmaster@", "Not a valid email address."},
      {"home.lan", "hostmaster@.", "Not a valid email address."},
      {"home.lan", "hostmaster.home.lan", "Not a valid email address."},
      {"", "hostmaster@home.lan", "A name for the local domain is required."},
      {".", "hostmaster@home.lan", "A name for the local domain is required."},
  };
  for (const auto& c : cases) {
    Errors.clear();
    // A new dialog for each case starts from the stored header, so an earlier case leaves nothing
    // behind in the fields.
    LocalDomainDialog dialog;
    dialog.show();
    Edit(&dialog, 1000)->setText(c.domain);
    Edit(&dialog, 1002)->setText(c.mail);
    dialog.OnOk();
    EXPECT_TRUE(dialog.isVisible()) << c.mail;
    EXPECT_EQ(Errors, std::vector<std::string>{std::string("Veltrin DNS Server|") + c.error}) << c.mail;
  }
  // Still the serial from the file: none of the refused inputs was saved.
  EXPECT_EQ(ServerHeader().Serial, 7u);

  Errors.clear();
  LocalDomainDialog dialog;
  // Final dots are accepted here and dropped on storing, and the "@" turns back into a dot, as the
  // expectations below show.
  Edit(&dialog, 1001)->setText("ns1.home.lan.");
  Edit(&dialog, 1002)->setText("hostmaster@home.lan.");
  Edit(&dialog, 1035)->setText("42");
  Edit(&dialog, 1051)->setText("7200");
  Edit(&dialog, 1008)->setText("600");
  dialog.OnOk();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(Errors.empty());
  const ZoneHeader h = ServerHeader();
  EXPECT_STREQ(h.Administrator, "hostmaster.home.lan");
  EXPECT_STREQ(h.Server, "ns1.home.lan");
  // The serial is taken as typed and not raised once more by the save.
  EXPECT_EQ(h.Serial, 42u);
  EXPECT_EQ(h.Refresh, 7200u);
  EXPECT_EQ(h.TTL, 600u);
  EXPECT_NE(server_->Dig("home.lan SOA +short").output.find("ns1.home.lan. hostmaster.home.lan. 42 7200 600"),
            std::string::npos);
}

TEST_F(DomainDialogTest, SecondaryServerIsRefreshedNotEdited) {
  // No primary answers on 127.0.0.2, so the zone stays the file's.
  StartServer("Domain=home.lan\nPrimary=127.0.0.2\n");
  // Loads the server's settings into the panel's copy before the dialog is built. A Primary other
  // than 0 marks the server as a secondary.
  ASSERT_EQ(QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), &Panel.settings), 1);
  ASSERT_NE(Panel.settings.Primary, 0u);
  {
    LocalDomainDialog dialog;
    EXPECT_FALSE(Button(&dialog, 1)->isEnabled());
    EXPECT_FALSE(Button(&dialog, 1065)->isHidden());
    EXPECT_TRUE(Button(&dialog, 1065)->isEnabled());
    EXPECT_NE(Text(&dialog, 1066)->text().toStdString().find(" (db)"), std::string::npos) << "no transfer yet";
    dialog.show();
    // Refresh reports only that the transfer was started. It closes the dialog even though no
    // primary will answer.
    dialog.OnRefresh();
    EXPECT_FALSE(dialog.isVisible()) << "the transfer was started";
  }
  // Without administrator rights the Refresh button is disabled as well.
  Panel.is_administrator = false;
  LocalDomainDialog view;
  EXPECT_FALSE(Button(&view, 1065)->isEnabled());
}

// A lost server is reported in the bottom bar of the main window, which is why one has to exist
// here. Refresh then keeps the dialog open, while OK closes it.
TEST_F(DomainDialogTest, SocketFailureShowsInTheMainWindow) {
  StartServer();
  MainWindow window;
  LocalDomainDialog dialog;
  dialog.show();
  server_->Stop();
  dialog.OnRefresh();
  EXPECT_TRUE(dialog.isVisible()) << "Refresh stays open on a socket failure";
  EXPECT_EQ(window.bottom_bar()->text().toStdString(), "DNS Server service not active");
  // Emptied, so the second check proves that OK writes the message itself.
  window.bottom_bar()->SetText("");
  dialog.OnOk();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(window.bottom_bar()->text().toStdString(), "DNS Server service not active");
  // The next dialog shows the copy as it was.
  LocalDomainDialog again;
  // The server is gone, so this text can come only from the panel's header copy. The failed OK
  // must not have damaged it.
  EXPECT_EQ(Edit(&again, 1000)->text().toStdString(), "home.lan");
}

// One flag locks all three dialogs. Their OK buttons are off from the start, without any input.
TEST_F(DomainDialogTest, ViewModeDisablesOk) {
  StartServer();
  Panel.is_administrator = false;
  LocalDomainDialog domain;
  AddEntryDialog add;
  BlockDomainDialog block;
  EXPECT_FALSE(Button(&domain, 1)->isEnabled());
  EXPECT_FALSE(Button(&add, 1)->isEnabled());
  EXPECT_FALSE(Button(&block, 1)->isEnabled());
}

TEST_F(DomainDialogTest, TextsComeFromTheLanguageFile) {
  // The text is put in place directly, without writing a file. The name still matters, because
  // clearing it further down brings back the built-in texts.
  Language.file = dir_.File("test.ini");
  Language.text =
      "[Strings]\nDOMAIN=Zone\nADD=Neu\nBLOCK=Sperren\nNS=Namensserver\nNAME_A=Rechner:\n"
      "WILDCARD=Muster:\\n*\n[Control]\nDOM_NAME=Name:\nOK=Gut\n";
  LocalDomainDialog domain;
  EXPECT_EQ(domain.windowTitle().toStdString(), "Zone");
  EXPECT_EQ(Text(&domain, 1096)->text().toStdString(), "Name:");
  // The language text has no entry for this label, so the built-in English one stays.
  EXPECT_EQ(Text(&domain, 1095)->text().toStdString(), "Primary Name server:");
  AddEntryDialog add;
  EXPECT_EQ(add.windowTitle().toStdString(), "Neu");
  EXPECT_EQ(Button(&add, 1)->text().toStdString(), "Gut");
  EXPECT_EQ(TypeList(&add)->itemText(1).toStdString(), "Namensserver");
  EXPECT_EQ(Text(&add, 1017)->text().toStdString(), "Rechner:");
  BlockDomainDialog block;
  EXPECT_EQ(block.windowTitle().toStdString(), "Sperren");
  // In the language text the line break is written as a backslash and an n; the label must show a
  // real one.
  EXPECT_EQ(Text(&block, 1017)->text().toStdString(), "Muster:\n*");

  // Language.text keeps its content, so this shows that an empty file name alone is enough to
  // return to the built-in texts.
  Language.file.clear();
  BlockDomainDialog built_in;
  EXPECT_EQ(built_in.windowTitle().toStdString(), "Add entry to list of blocked domains");
  EXPECT_EQ(Text(&built_in, 1017)->text().toStdString(),
            "Supported wildcards:\n*\tmatches 0..n characters\n+\tmatches 0..1 characters\n"
            "?\tmatches 1 character");
}

// ---- Block Domain ----

TEST_F(DomainDialogTest, BlockingACachedNameAddsIt) {
  StartServer("Domain=home.lan\nBlocking=1\n");
  Panel.view_mode = kViewCache;
  Panel.selected_name = "ads.example.";
  BlockDomainDialog dialog;
  EXPECT_EQ(Edit(&dialog, 1022)->text().toStdString(), "ads.example.");
  dialog.OnOk();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The final dot is the user's absolute name, not part of the entry.
  EXPECT_EQ(BlockedDomains(), (std::vector<std::string>{"ads.example."}));
  // Without an upstream, ANY questions are where the block answer shows.
  EXPECT_EQ(Dig("ads.example ANY"), "127.0.0.1\n");
  EXPECT_EQ(Dig("www.ads.example ANY"), "127.0.0.1\n") << "and the names below it";
}

// Opened from the block list, the selected name is the entry being edited. OK removes it and adds
// the new name, and other entries stay.
TEST_F(DomainDialogTest, RenamingAListEntryReplacesIt) {
  // Written before the server starts, so that it loads the list with these entries.
  WriteTextFile(dir_.File("domains.blk"), "a.example\nkeep.example\n");
  StartServer("Domain=home.lan\nBlocking=1\n");
  Panel.view_mode = kViewDomainBlocks;
  Panel.selected_name = "a.example.";
  BlockDomainDialog dialog;
  Edit(&dialog, 1022)->setText("b.example.");
  dialog.OnOk();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(BlockedDomains(), (std::vector<std::string>{"b.example.", "keep.example."}));
}

// Here too the old entry is removed before the new one is added. Since b.example is already in the
// list, the add is refused and one entry remains.
TEST_F(DomainDialogTest, RefusedRenameShowsExistAndTheOldEntryIsGone) {
  WriteTextFile(dir_.File("domains.blk"), "a.example\nb.example\n");
  StartServer("Domain=home.lan\nBlocking=1\n");
  Panel.view_mode = kViewDomainBlocks;
  Panel.selected_name = "a.example.";
  BlockDomainDialog dialog;
  dialog.show();
  Edit(&dialog, 1022)->setText("b.example.");
  dialog.OnOk();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(Errors, (std::vector<std::string>{"Veltrin DNS Server|An entry with this name already exists."}));
  EXPECT_EQ(BlockedDomains(), (std::vector<std::string>{"b.example."}));
  // An empty name does nothing.
  Errors.clear();
  // An empty name is neither sent nor reported; the dialog just stays open, as Add Entry does with
  // invalid input.
  Edit(&dialog, 1022)->clear();
  dialog.OnOk();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(Errors.empty());
}

TEST_F(DomainDialogTest, EditingACachedNameRemovesNoListEntry) {
  // The cached name lies below a blocked domain; blocking another name from
  // its row must leave that entry alone.
  WriteTextFile(dir_.File("domains.blk"), "ads.example\n");
  StartServer("Domain=home.lan\nBlocking=1\n");
  // The view decides how the selected name is used: from the cache it is a suggestion, from the
  // block list it is the entry to replace.
  Panel.view_mode = kViewCache;
  Panel.selected_name = "www.ads.example.";
  BlockDomainDialog dialog;
  // Without a final dot the name is still taken as it stands: the list shows "track.example." and
  // home.lan is not added, unlike in Add Entry.
  Edit(&dialog, 1022)->setText("track.example");
  dialog.OnOk();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(BlockedDomains(), (std::vector<std::string>{"ads.example.", "track.example."}));
}

}  // namespace
