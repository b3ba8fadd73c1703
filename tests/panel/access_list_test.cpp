// The Security dialog: the texts and key plan it writes, the walk replies
// of both families, the editing rules, and what a real nimbard keeps and
// enforces after OK.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/control_message.h"
#include "panel/access_list_dialog.h"
#include "panel/access_reply.h"
#include "panel/panel_state.h"
#include "panel/control_client.h"
#include "tests/panel/fake_control_server.h"
#include "tests/panel/panel_fixture.h"

namespace {

// Tests the access list in three layers: the pure text, reply and key-plan functions through
// tables of cases, the dialog driven through its widgets against a running server, and the same
// dialog against a fake control socket with a scripted walk. A dialog test opens a dialog, edits
// rows, presses OK, then compares the dialog's rows, the "Access" section of the settings file and
// the list the server walks out. The count kept by SetAccessEntriesWritten outlives a dialog and
// decides how many old keys the next OK deletes, so the fixture zeroes it around each test. Values
// written by hand need a reload before the server lists them.
TEST(AccessListText, RightsAndValues) {
  struct {
    bool q, z, u;
    const char* rights;
  } rights[] = {{true, true, true, "Q Z U"}, {true, false, false, "Q "}, {false, false, true, "U"},
                {true, false, true, "Q U"},  {false, true, false, "Z "}, {false, false, false, ""}};
  // Q and Z bring their own trailing space and U does not, so rights without U end in a space: Q
  // and Z give "Q Z ", Q and U give "Q U". The expected rows and values further down depend on
  // that space.
  for (const auto& c : rights) EXPECT_EQ(AccessRightsText(c.q, c.z, c.u), c.rights);

  struct {
    AccessRowText row;
    const char* value;
  } values[] = {{{"Q ", "*", ""}, "Q ,*"},
                {{"Q Z U", "10.0.0.1", "10.0.0.50"}, "Q Z U,10.0.0.1-10.0.0.50"},
                {{"U", "192.0.2.7", ""}, "U,192.0.2.7"},
                {{"Q ", "", "10.0.0.5"}, "Q ,-10.0.0.5"}};
  for (const auto& c : values) EXPECT_EQ(AccessValueText(c.row), c.value);

  // An IPv4-mapped address counts as family 4 although it is written with colons, so it cannot
  // share a range with an IPv6 address.
  for (const char* v4 : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "::ffff:10.0.0.1"})
    EXPECT_EQ(AccessAddressFamily(v4), 4) << v4;
  // Upper case and uncompressed forms count as well; the spelling does not have to be the shortest
  // one.
  for (const char* v6 : {"fd00::1", "::", "2001:db8:0:0:0:0:0:ff", "FD00::AB"})
    EXPECT_EQ(AccessAddressFamily(v6), 6) << v6;
  // Family 0 means "not one whole address". Half-typed texts land here, which lets the dialog
  // ignore a field until it is complete, and so does "*", which therefore needs its own handling
  // wherever it is allowed.
  for (const char* bad :
       {"", "*", "10.0.0", "10.0.0.", "10.0.0.256", "1.2.3.4x", "1.2.3.4.5", " 1.2.3.4", "fd00:", "fd00::g", "1::2::3",
        "fe80::1%lo", "fd00::1/64", "fd00::1x", "fd00::1 ", "1:2:3:4:5:6:7:8-9"})
    EXPECT_EQ(AccessAddressFamily(bad), 0) << bad;
}

// Walk replies as the server gives them.
std::vector<uint8_t> IPv4Reply(uint64_t next, const char* rights, uint32_t first, uint32_t last) {
  // The layout is the cursor at 0, rights at 8, first address at 16 and last address at 20. The
  // vector starts zeroed, so shorter rights are already ended and padded.
  std::vector<uint8_t> reply(kAccessEntrySize);
  memcpy(reply.data(), &next, 8);
  // At most seven bytes are copied into the eight-byte field, so byte 15 stays zero and the rights
  // end even when they fill the field.
  strncpy(reinterpret_cast<char*>(reply.data() + 8), rights, 7);
  memcpy(reply.data() + 16, &first, 4);
  memcpy(reply.data() + 20, &last, 4);
  return reply;
}

std::vector<uint8_t> IPv6Reply(uint64_t next, const char* rights, const std::string& first, const std::string& last) {
  std::vector<uint8_t> reply = IPv4Reply(next, rights, 0xFFFFFFFF, 0xFFFFFFFF);
  reply.resize(kAccessIPv6ReplySize);
  // The copy is capped at the field size and adds no end byte. A shorter text is ended by the
  // zeros from resize, while a text of 40 characters fills its field with no terminator, which the
  // reader has to refuse.
  memcpy(reply.data() + kAccessIPv6FirstOffset, first.data(), std::min(first.size(), kAccessIPv6TextBytes));
  memcpy(reply.data() + kAccessIPv6LastOffset, last.data(), std::min(last.size(), kAccessIPv6TextBytes));
  return reply;
}

// Pads with real zero bytes, so a case that passes a size of 200 has 200 bytes behind it.
std::vector<uint8_t> Longer(std::vector<uint8_t> reply, size_t size) {
  reply.resize(size);
  return reply;
}

TEST(AccessReply, TheSizeWordTellsTheFamilies) {
  const uint32_t ten_1 = 0x0A000001, ten_50 = 0x0A000032;  // host order
  struct {
    const char* what;
    std::vector<uint8_t> payload;
    // The size is given apart from the payload, because it alone selects the family. It may be
    // smaller than the buffer but must not be larger, or the reader would run past the vector.
    size_t size;
    bool read;
    const char* row;  // "rights|first|last"
  } cases[] = {
      {"an IPv4 range", IPv4Reply(7, "Q Z U", ten_1, ten_50), 24, true, "Q Z U|10.0.0.1|10.0.0.50"},
      {"one IPv4 address", IPv4Reply(7, "U", ten_1, 0), 24, true, "U|10.0.0.1|"},
      {"every address", IPv4Reply(7, "Q ", 0, 0), 24, true, "Q |*|"},
      {"a last address alone", IPv4Reply(7, "Q ", 0, ten_50), 24, true, "Q ||10.0.0.50"},
      {"one IPv6 address", IPv6Reply(7, "Q ", "fd00::53", ""), 104, true, "Q |fd00::53|"},
      {"an IPv6 range, as a prefix entry is given", IPv6Reply(7, "Z ", "fd00:1::", "fd00:1::ffff:ffff:ffff:ffff"), 104,
       true, "Z |fd00:1::|fd00:1::ffff:ffff:ffff:ffff"},
      {"IPv6 text in its usual form", IPv6Reply(7, "Q ", "FD00:0:0::1", "fd00:0000::00ff"), 104, true,
       "Q |fd00::1|fd00::ff"},
      {"a longer reply is still IPv6", Longer(IPv6Reply(7, "Q ", "fd00::1", ""), 200), 200, true, "Q |fd00::1|"},
      {"rights of eight characters are cut to seven", IPv4Reply(7, "QQQQQQQ", ten_1, 0), 24, true, "QQQQQQQ|10.0.0.1|"},
      {"the size word, not the markers, decides", IPv6Reply(7, "Q ", "fd00::1", ""), 24, true,
       "Q |255.255.255.255|255.255.255.255"},
      {"IPv6 text that is no address", IPv6Reply(7, "Q ", "fd00::g", ""), 104, false, ""},
      {"an empty first text", IPv6Reply(7, "Q ", "", "fd00::1"), 104, false, ""},
      {"a range of two families", IPv6Reply(7, "Q ", "fd00::1", "10.0.0.9"), 104, false, ""},
      {"a text filling its 40 bytes unended", IPv6Reply(7, "Q ", std::string(40, '1'), ""), 104, false, ""},
      {"a scoped text", IPv6Reply(7, "Q ", "fe80::1%lo", ""), 104, false, ""},
      {"a prefix text", IPv6Reply(7, "Q ", "fd00::/64", ""), 104, false, ""},
  };
  for (const auto& c : cases) {
    // 99 is a value no reply carries, so a reader that leaves the cursor untouched is noticed. The
    // cursor must be set even when the row is refused; otherwise one bad entry would cut off the
    // rest of the walk.
    uint64_t next = 99;
    AccessRowText row;
    EXPECT_EQ(ReadAccessReply(c.payload.data(), c.size, &next, &row), c.read) << c.what;
    EXPECT_EQ(next, 7u) << c.what << ": the walk goes on behind it";
    // The row is compared only after a successful read; what a refused reply leaves in it is not
    // specified here.
    if (c.read) {
      EXPECT_EQ(row.rights + "|" + row.first + "|" + row.last, c.row) << c.what;
    }
  }
  uint64_t next = 99;
  AccessRowText row;
  const std::vector<uint8_t> whole = IPv4Reply(7, "Q ", ten_1, 0);
  // One byte short of an entry means that even the cursor is not used: it becomes 0 instead of the
  // 7 in the buffer, and 0 is the value that ends a walk.
  EXPECT_FALSE(ReadAccessReply(whole.data(), 23, &next, &row));
  EXPECT_EQ(next, 0u) << "a short reply ends the walk";
}

// Joining with spaces makes the comparison cover order as well as content; no keys give an empty
// string.
std::string Join(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) out += (out.empty() ? "" : " ") + k;
  return out;
}

// Rows with rights get the keys 0 to n-1, and the deletes run from n up to the larger of n and the
// previous count, both included. Three rows after five delete 3, 4 and 5; three rows after none
// delete just 3. The delete at n matters even without a known previous count, because it leaves a
// gap right behind the list.
TEST(AccessListText, KeyPlan) {
  const AccessRowText q{"Q ", "*", ""};
  const AccessRowText none{"", "10.0.0.9", ""};
  struct {
    std::vector<AccessRowText> rows;
    int previous;
    const char* written_keys;
    const char* deleted_keys;
  } cases[] = {
      {{q, q, q}, 5, "0 1 2", "3 4 5"},  // shrinking five to three in one run
      {{q, q, q}, 0, "0 1 2", "3"},      // a fresh run
      {{q, q, q}, 3, "0 1 2", "3"},
      {{q, q, q, q, q}, 3, "0 1 2 3 4", "5"},
      {{}, 0, "", "0"},  // everything deleted
      {{}, 2, "", "0 1 2"},
      {{q, none, q}, 0, "0 1", "2"},  // a row without rights is left out
      {{none}, 1, "", "0 1"},
  };
  for (const auto& c : cases) {
    AccessWritePlan plan = PlanAccessWrite(c.rows, c.previous);
    std::vector<std::string> keys;
    for (const auto& w : plan.writes) keys.push_back(w.first);
    EXPECT_EQ(Join(keys), c.written_keys) << c.rows.size() << " rows after " << c.previous;
    EXPECT_EQ(Join(plan.deletes), c.deleted_keys) << c.rows.size() << " rows after " << c.previous;
    // The count kept for the next run is the number of keys written, not of rows, so a row without
    // rights does not raise it.
    EXPECT_EQ(plan.written, static_cast<int>(keys.size()));
  }
}

// The "pc" record gives the queries a name that exists, so the status in the reply depends on
// whether the client may query.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 0\n"
    "@\t3600\tNS\tns1\n"
    "ns1\t3600\tA\t127.0.0.1\n"
    "pc\t3600\tA\t192.168.0.5\n";

// Widgets are found by their numeric object names: 1031 enables access control, 1032 is the list,
// 1028 inserts and 1029 deletes rows, 1033, 1057 and 1034 are the Q, Z and U boxes, 1038 and 1039
// hold the first and last address, 1082 is the note on mixed families, 1 is OK and 2 is Cancel.
class AccessListDialogTest : public PanelServerTest {
 protected:
  void SetUp() override {
    PanelServerTest::SetUp();
    // With the count at 0 a test begins like a fresh run of the panel, whatever an earlier test in
    // the same process has written.
    SetAccessEntriesWritten(0);
    WriteTextFile(dir_.File("name.db"), kZone);
  }
  void TearDown() override {
    // The dialog is destroyed before the base fixture takes down what it was using.
    dialog_.reset();
    SetAccessEntriesWritten(0);
    PanelServerTest::TearDown();
  }

  AccessListDialog* Open() {
    // The new dialog is built before the old one is destroyed, and the old one's widgets go with
    // it. Widget pointers taken before a second Open must not be used after it.
    dialog_ = std::make_unique<AccessListDialog>();
    // The dialog has to be shown: isVisible stays false for a child of a hidden window, and
    // clicking a row needs items that are laid out.
    dialog_->show();
    return dialog_.get();
  }
  template <typename T>
  T* Control(const char* id) {
    T* c = dialog_->findChild<T*>(id);
    EXPECT_NE(c, nullptr) << id;
    return c;
  }
  QTreeWidget* List() { return Control<QTreeWidget>("1032"); }
  QCheckBox* Box(const char* id) { return Control<QCheckBox>(id); }
  QLineEdit* Edit(const char* id) { return Control<QLineEdit>(id); }
  bool NoteShown() { return Control<QLabel>("1082")->isVisible(); }
  // Looks the widget up as QAbstractButton, so it serves push buttons and check boxes alike. On a
  // check box it toggles rather than sets, and on a disabled button click() does nothing.
  void Click(const char* id) { Control<QAbstractButton>(id)->click(); }
  void ClickRow(int index) {
    QTreeWidget* list = List();
    // The click goes to the viewport, since visualItemRect gives viewport coordinates. It takes
    // the path of a user's click, unlike setSelected.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->topLevelItem(index)).center());
  }
  // Rows as "rights|first|last".
  std::vector<std::string> RowTexts() {
    std::vector<std::string> out;
    for (const AccessRowText& r : dialog_->Rows()) out.push_back(r.rights + "|" + r.first + "|" + r.last);
    return out;
  }

  // A section of the server's settings file.
  std::map<std::string, std::string> Section(const std::string& name) {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadTextFile(dir_.File("quorin.conf")));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') {
        // Each header switches reading on or off, so lines of other sections are skipped. A
        // section that is absent gives an empty map, the same as one without values.
        inside = line == "[" + name + "]";
        continue;
      }
      size_t eq = line.find('=');
      // Splits at the first "=" and trims nothing, so the space in "Q ,*" survives for the
      // comparison.
      if (inside && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  std::map<std::string, std::string> AccessSection() { return Section("Access"); }

  // The server's own list, walked over the control socket, as
  // "rights|first|last" with 0 for an absent address.
  std::vector<std::string> ServerList() {
    std::vector<std::string> out;
    alignas(8) uint8_t reply[kControlMessageSize];
    uint64_t cursor = 0;
    // The bound keeps a cursor that runs in a circle from hanging the test.
    for (int i = 0; i < 100; i++) {
      // The first request carries no cursor; each later one sends back the eight bytes from the
      // last reply. Replies are asked for at 24 bytes, so this helper suits lists of IPv4 entries
      // only.
      int r = i == 0 ? QueryServer(kCmdWalkAccess, 0, nullptr, 24, reply)
                     : QueryServer(kCmdWalkAccess, 8, &cursor, 24, reply);
      // An empty list has no first entry to give, so the walk stops here and the result stays
      // empty.
      if (r != 1) break;
      uint32_t first, last;
      memcpy(&cursor, reply, 8);
      memcpy(&first, reply + 16, 4);
      memcpy(&last, reply + 20, 4);
      char a[kIPv4TextSize], b[kIPv4TextSize];
      // The entry is stored before the cursor is looked at, because the last entry arrives
      // together with cursor 0. The reply holds host-order addresses and FormatIPv4 takes network
      // order, hence htonl.
      out.push_back(std::string(reinterpret_cast<const char*>(reply + 8)) + "|" +
                    (first ? FormatIPv4(htonl(first), a) : "0") + "|" + (last ? FormatIPv4(htonl(last), b) : "0"));
      if (cursor == 0) break;
    }
    return out;
  }

  // Writes (or without a value deletes) one "Access" value by hand.
  void WriteByHand(const std::string& key, const char* value) {
    // Each string is sent as a length byte, the text and its terminating zero, and the length
    // counts that zero: "Access" goes out as 7 followed by seven bytes. A length byte of 0 in
    // place of the value asks for deletion.
    std::string request;
    auto add = [&request](const char* s) {
      request.push_back(static_cast<char>(strlen(s) + 1));
      request.append(s, strlen(s) + 1);
    };
    add("Access");
    add(key.c_str());
    if (value)
      add(value);
    else
      request.push_back('\0');
    // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_GT(SendCommand(kCmdWriteSetting, 0, request.data(), request.size()), 0);
    ASSERT_EQ(ControlBuffer().Size, 1u) << key;
  }
  // Asks the running server for its settings record instead of reading the file, so it shows the
  // value the server holds.
  int ServerAccessControl() {
    alignas(8) uint8_t reply[kControlMessageSize];
    EXPECT_EQ(QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), reply), 1);
    ServerSettings settings;
    memcpy(&settings, reply, sizeof settings);
    return settings.AccessControl;
  }
  void ReloadByHand() { ASSERT_GT(SendCommand(kCmdReloadAccess, 0, nullptr), 0); }

  // Fills a new dialog with rows for 10.0.0.1 … 10.0.0.count and OKs it.
  void WriteNumberedRows(int count) {
    Open();
    Box("1031")->setChecked(true);
    for (int i = count; i >= 1; i--) {
      Click("1028");  // each new row goes in front of the selected one
      Edit("1038")->setText(QString("10.0.0.%1").arg(i));
    }
    Click("1");
  }

  std::unique_ptr<AccessListDialog> dialog_;
};

TEST_F(AccessListDialogTest, ExampleRowsReachTheSettingsAndTheServersList) {
  StartServer();
  Open();
  ASSERT_TRUE(dialog_->Readable());
  EXPECT_EQ(dialog_->objectName(), "111");
  EXPECT_EQ(dialog_->windowTitle(), "Security");
  EXPECT_EQ(Box("1031")->text(), "Enable  Access control");
  EXPECT_FALSE(Box("1031")->isChecked());
  EXPECT_FALSE(List()->isEnabled()) << "editing waits for the box";
  EXPECT_EQ(List()->topLevelItemCount(), 0);
  EXPECT_EQ(List()->headerItem()->text(0), "Access");
  EXPECT_EQ(List()->headerItem()->text(1), "Host Range");
  EXPECT_EQ(List()->headerItem()->text(2), "");
  // The tolerance of two pixels allows for rounding when the percentages are turned into whole
  // widths.
  EXPECT_NEAR(List()->columnWidth(1), 2 * List()->columnWidth(0), 2) << "20 % and 40 %";
  EXPECT_EQ(List()->columnWidth(1), List()->columnWidth(2));
  EXPECT_FALSE(Control<QPushButton>("1028")->icon().isNull());
  EXPECT_FALSE(Control<QPushButton>("1029")->icon().isNull());

  Box("1031")->click();
  EXPECT_TRUE(List()->isEnabled());
  EXPECT_TRUE(Edit("1038")->isEnabled());

  // A new row left unchanged.
  Click("1028");
  EXPECT_EQ(Edit("1038")->text(), "*");
  EXPECT_EQ(Edit("1039")->text(), "");
  EXPECT_TRUE(Box("1033")->isChecked());
  EXPECT_FALSE(Box("1057")->isChecked());
  EXPECT_FALSE(Box("1034")->isChecked());
  // A range with all three rights, typed key by key; it goes in front of
  // the selected row.
  Click("1028");
  QTest::keyClicks(Edit("1039"), "10.0.0.50");
  Edit("1038")->setFocus();
  QTest::keyClicks(Edit("1038"), "10.0.0.1");
  Box("1057")->click();
  Box("1034")->click();
  // One address with only updates.
  Click("1028");
  Edit("1038")->setText("192.0.2.7");
  Box("1033")->click();
  Box("1034")->click();
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"U|192.0.2.7|", "Q Z U|10.0.0.1|10.0.0.50", "Q |*|"}));

  QTest::mouseClick(Control<QPushButton>("1"), Qt::LeftButton);
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_EQ(AccessSection(), (std::map<std::string, std::string>{
                                 {"0", "U,192.0.2.7"}, {"1", "Q Z U,10.0.0.1-10.0.0.50"}, {"2", "Q ,*"}}));
  // "*" reaches the server as no address at all, which ServerList shows as 0 for both ends.
  EXPECT_EQ(ServerList(), (std::vector<std::string>{"U|192.0.2.7|0", "Q Z U|10.0.0.1|10.0.0.50", "Q |0|0"}));
  EXPECT_EQ(AccessEntriesWritten(), 3);
  EXPECT_EQ(ServerAccessControl(), 1);
  // "Q ,*" lets everyone query.
  EXPECT_NE(server_->Dig("pc.home.lan A").output.find("status: NOERROR"), std::string::npos);

  // The next opening shows the server's list as it was written.
  Open();
  EXPECT_TRUE(Box("1031")->isChecked());
  EXPECT_TRUE(List()->isEnabled());
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"U|192.0.2.7|", "Q Z U|10.0.0.1|10.0.0.50", "Q |*|"}));
}

TEST_F(AccessListDialogTest, AccessControlOnGivesLoopbackOnlyWhatTheListGrants) {
  StartServer();
  Open();
  Box("1031")->click();
  Click("1028");
  Edit("1038")->setText("192.0.2.7");
  // A new row starts with Q alone. These two clicks take Q off and put U on, so the list grants
  // queries to no address.
  Box("1033")->click();
  Box("1034")->click();
  Click("1");
  EXPECT_EQ(AccessSection(), (std::map<std::string, std::string>{{"0", "U,192.0.2.7"}}));
  EXPECT_NE(server_->Dig("pc.home.lan A").output.find("status: REFUSED"), std::string::npos)
      << "127.0.0.1 is in no entry";

  // Switched off again, loopback is a local client and may query.
  Open();
  Box("1031")->click();
  Click("1");
  EXPECT_EQ(ServerAccessControl(), 0);
  EXPECT_NE(server_->Dig("pc.home.lan A").output.find("status: NOERROR"), std::string::npos);
}

TEST_F(AccessListDialogTest, ShrinkingInOneRunDeletesTheOldKeysAndOneMore) {
  StartServer();
  WriteNumberedRows(5);
  EXPECT_EQ(AccessSection().size(), 5u);
  EXPECT_EQ(AccessSection()["4"], "Q ,10.0.0.5");
  // Stray values behind the list: 5 is the one more key deleted, 6 is not
  // touched.
  WriteByHand("5", "Q ,10.0.0.99");
  WriteByHand("6", "Q ,10.0.0.98");

  Open();
  ASSERT_EQ(List()->topLevelItemCount(), 5);
  // Any selection made on opening is dropped first, so that exactly the last two rows are deleted.
  List()->clearSelection();
  List()->topLevelItem(3)->setSelected(true);
  List()->topLevelItem(4)->setSelected(true);
  Click("1029");
  Click("1");
  EXPECT_EQ(AccessSection(),
            (std::map<std::string, std::string>{
                {"0", "Q ,10.0.0.1"}, {"1", "Q ,10.0.0.2"}, {"2", "Q ,10.0.0.3"}, {"6", "Q ,10.0.0.98"}}));
  // Key 6 is still in the file, yet the server lists three entries: it stops reading at the first
  // missing key, which is now 3.
  EXPECT_EQ(ServerList().size(), 3u);
  EXPECT_EQ(AccessEntriesWritten(), 3);
}

TEST_F(AccessListDialogTest, AFreshRunDeletesOnlyTheKeyBehindTheList) {
  StartServer();
  // The keys are written past the dialog, so the remembered count stays 0 although five values
  // exist. OK then deletes only key 3, and that gap hides key 4 from the server.
  for (int i = 0; i < 5; i++) WriteByHand(std::to_string(i), ("Q ,10.0.0." + std::to_string(i + 1)).c_str());
  ReloadByHand();

  Open();
  Box("1031")->click();
  ASSERT_EQ(List()->topLevelItemCount(), 5);
  List()->clearSelection();
  List()->topLevelItem(3)->setSelected(true);
  List()->topLevelItem(4)->setSelected(true);
  Click("1029");
  Click("1");
  std::map<std::string, std::string> section = AccessSection();
  EXPECT_EQ(section.count("3"), 0u);
  EXPECT_EQ(section["4"], "Q ,10.0.0.5") << "left behind, but past the gap";
  EXPECT_EQ(ServerList(), (std::vector<std::string>{"Q |10.0.0.1|0", "Q |10.0.0.2|0", "Q |10.0.0.3|0"}));
}

TEST_F(AccessListDialogTest, DeletingEveryRowEmptiesTheServersList) {
  StartServer();
  WriteNumberedRows(2);
  ASSERT_EQ(ServerList().size(), 2u);

  Open();
  List()->selectAll();
  Click("1029");
  EXPECT_EQ(List()->topLevelItemCount(), 0);
  Click("1");
  EXPECT_TRUE(AccessSection().empty());
  EXPECT_TRUE(ServerList().empty());
  EXPECT_EQ(AccessEntriesWritten(), 0);

  // A fresh run with nothing to write still deletes key 0.
  WriteByHand("0", "Q ,*");
  SetAccessEntriesWritten(0);
  Open();
  Click("1");
  EXPECT_TRUE(AccessSection().empty());
}

TEST_F(AccessListDialogTest, ARowWithoutRightsIsNotWritten) {
  StartServer();
  Open();
  Box("1031")->click();
  Click("1028");
  Edit("1038")->setText("10.0.0.7");
  Click("1028");
  Box("1033")->click();  // the new row loses its only right
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"|*|", "Q |10.0.0.7|"}));
  Click("1");
  // The rightless row stands first in the list but uses up no number, so the second row gets key 0
  // and no gap appears at the start.
  EXPECT_EQ(AccessSection(), (std::map<std::string, std::string>{{"0", "Q ,10.0.0.7"}}));
}

TEST_F(AccessListDialogTest, FieldChangesFollowTheRowRules) {
  StartServer();
  Open();
  Box("1031")->click();
  Click("1028");
  QLineEdit* first = Edit("1038");
  QLineEdit* last = Edit("1039");

  // A last address while the first is "*": a range needs a real first.
  last->setText("10.0.0.5");
  EXPECT_EQ(first->text(), "");
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q ||10.0.0.5"}));
  // Incomplete or out-of-range texts are not taken.
  for (const char* bad : {"10.0.0", "10.0.0.300", "*", "a.b.c.d"}) {
    // The fields keep showing the bad text while the row holds on to its last accepted values;
    // fields and row may differ until a whole address is entered.
    first->setText(bad);
    last->setText(bad);
  }
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q ||10.0.0.5"}));
  // Emptying the last address with the first empty gives every address.
  first->clear();
  last->clear();
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q |*|"}));
  first->setText("10.0.0.1");
  last->setText("10.0.0.9");
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q |10.0.0.1|10.0.0.9"}));
  // Emptying the first while a last is given leaves the first empty.
  first->clear();
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q ||10.0.0.9"}));

  // The empty first field is written as it stands; the server reads the
  // entry as the single address.
  Click("1");
  EXPECT_EQ(AccessSection(), (std::map<std::string, std::string>{{"0", "Q ,-10.0.0.9"}}));
  // With only a last address given, the server reports it as the first one with no end, so the
  // next opening would show the row the other way round.
  EXPECT_EQ(ServerList(), (std::vector<std::string>{"Q |10.0.0.9|0"}));
}

TEST_F(AccessListDialogTest, ClickingAndDeletingShowTheSelectedRow) {
  StartServer();
  WriteByHand("0", "Q Z U,10.0.0.1-10.0.0.50");
  WriteByHand("1", "U,192.0.2.7");
  WriteByHand("2", "Q ,*");
  ReloadByHand();
  Open();
  // The hand-written entries are listed while access control is still off; the box has to be
  // ticked before rows can be edited.
  Box("1031")->click();
  ASSERT_EQ(List()->topLevelItemCount(), 3);

  ClickRow(1);
  EXPECT_EQ(Edit("1038")->text(), "192.0.2.7");
  EXPECT_EQ(Edit("1039")->text(), "");
  EXPECT_FALSE(Box("1033")->isChecked());
  EXPECT_FALSE(Box("1057")->isChecked());
  EXPECT_TRUE(Box("1034")->isChecked());
  // A right box rebuilds only the selected row's rights.
  Box("1057")->click();
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q Z U|10.0.0.1|10.0.0.50", "Z U|192.0.2.7|", "Q |*|"}));

  ClickRow(0);
  EXPECT_EQ(Edit("1038")->text(), "10.0.0.1");
  EXPECT_EQ(Edit("1039")->text(), "10.0.0.50");
  EXPECT_TRUE(Box("1033")->isChecked() && Box("1057")->isChecked() && Box("1034")->isChecked());

  // Delete, then row 0 is selected and shown, so a box click changes that
  // row from its own rights.
  ClickRow(2);
  Click("1029");
  ClickRow(1);
  Click("1029");
  ASSERT_EQ(List()->topLevelItemCount(), 1);
  EXPECT_TRUE(List()->topLevelItem(0)->isSelected());
  EXPECT_EQ(Edit("1038")->text(), "10.0.0.1");
  EXPECT_TRUE(Box("1057")->isChecked());
  Box("1034")->click();
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q Z |10.0.0.1|10.0.0.50"}));

  // An insert with row 0 selected goes in front of it.
  Click("1028");
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q |*|", "Q Z |10.0.0.1|10.0.0.50"}));
  EXPECT_TRUE(List()->topLevelItem(0)->isSelected());
  EXPECT_FALSE(List()->topLevelItem(1)->isSelected());

  // Cancel sends nothing.
  Click("2");
  EXPECT_EQ(dialog_->result(), QDialog::Rejected);
  // The rows deleted above were gone from the dialog only; until OK neither the file nor the
  // server's list changes.
  EXPECT_EQ(AccessSection().size(), 3u);
  EXPECT_EQ(ServerList().size(), 3u);
}

TEST_F(AccessListDialogTest, ViewModeAndUnreadableSettingsDisableEverything) {
  // Everything that edits, including OK. Cancel is left out because it has to stay usable in both
  // situations.
  const char* editing[] = {"1031", "1032", "1028", "1029", "1033", "1057", "1034", "1038", "1039", "1"};
  StartServer("Domain=home.lan\nAccessControl=1\n");
  WriteByHand("0", "Q ,*");
  ReloadByHand();

  Panel.is_administrator = false;
  Open();
  EXPECT_TRUE(Box("1031")->isChecked());
  EXPECT_EQ(List()->topLevelItemCount(), 1) << "the list is still shown";
  for (const char* id : editing) EXPECT_FALSE(Control<QWidget>(id)->isEnabled()) << "view mode " << id;
  EXPECT_TRUE(Control<QWidget>("2")->isEnabled());
  // Calls the handler directly, since a click on the disabled button would not get there. The
  // handler itself has to refuse in view mode.
  dialog_->OnOk();
  EXPECT_EQ(AccessEntriesWritten(), 0) << "OK is unavailable";
  EXPECT_EQ(AccessSection().size(), 1u);

  // Administrator rights come back first, so that the missing server is the only reason left for
  // the disabled widgets.
  Panel.is_administrator = true;
  server_->Stop();
  // Stopping the server is not enough for the test's purpose; the panel's own connection is closed
  // too, so the next opening has to connect anew.
  CloseServerConnection();
  Open();
  EXPECT_FALSE(dialog_->Readable());
  EXPECT_EQ(List()->topLevelItemCount(), 0);
  for (const char* id : editing) EXPECT_FALSE(Control<QWidget>(id)->isEnabled()) << "no server " << id;
  EXPECT_TRUE(Control<QWidget>("2")->isEnabled());
}

TEST_F(AccessListDialogTest, AnIPv6RangeTypedKeyByKeyIsWrittenAsText) {
  StartServer();
  Open();
  Box("1031")->click();
  Click("1028");
  // The new row's field holds "*", and typed keys would be added behind it.
  Edit("1038")->clear();
  // Some prefixes of an IPv6 text are addresses themselves: "fd00::" is already complete before
  // the 1 is typed. The row takes each of them in turn and must end with the full text.
  QTest::keyClicks(Edit("1038"), "fd00::1");
  QTest::keyClicks(Edit("1039"), "fd00::ff");
  Click("1028");
  Edit("1038")->setText("2001:DB8::7");
  Box("1034")->click();
  // The upper-case text is kept as typed in the row and in the file; only texts read from walk
  // replies are brought to the usual form.
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q U|2001:DB8::7|", "Q |fd00::1|fd00::ff"}));
  EXPECT_FALSE(NoteShown());

  Click("1");
  EXPECT_EQ(AccessSection(),
            (std::map<std::string, std::string>{{"0", "Q U,2001:DB8::7"}, {"1", "Q ,fd00::1-fd00::ff"}}));
  EXPECT_EQ(AccessEntriesWritten(), 2);
}

TEST_F(AccessListDialogTest, ARangeOfTwoFamiliesIsRefused) {
  StartServer();
  Open();
  Box("1031")->click();
  Click("1028");
  QLineEdit* first = Edit("1038");
  QLineEdit* last = Edit("1039");
  struct {
    QLineEdit* field;
    const char* text;
    const char* row;
    bool note;
  } steps[] = {
      {first, "10.0.0.1", "Q |10.0.0.1|", false},
      {last, "fd00::ff", "Q |10.0.0.1|", true},
      {first, "fd00::1", "Q |fd00::1|fd00::ff", false},  // the refused last fits the new first
      {last, "10.0.0.9", "Q |fd00::1|fd00::ff", true},
      {last, "", "Q |fd00::1|", false},
      {last, "fd00::9", "Q |fd00::1|fd00::9", false},
      {last, "fd00:", "Q |fd00::1|fd00::9", false},     // partial: not taken, as ever
      {first, "10.0.0.1", "Q |fd00::1|fd00::9", true},  // the row still ends in IPv6
      {first, "::ffff:10.0.0.1", "Q |fd00::1|fd00::9", true},
  };
  // Each step starts from the field texts and the row that the step before left, so a wrong row
  // stops the loop by ASSERT, while a wrong note only records a failure.
  for (const auto& step : steps) {
    step.field->setText(step.text);
    ASSERT_EQ(RowTexts(), std::vector<std::string>{step.row}) << step.text;
    EXPECT_EQ(NoteShown(), step.note) << step.text;
  }
  EXPECT_EQ(Control<QLabel>("1082")->text(), "Both ends of a range must be IPv4 addresses, or both IPv6.");
  // Another row shows without the note.
  Click("1028");
  EXPECT_FALSE(NoteShown());

  Click("1");
  EXPECT_EQ(AccessSection(), (std::map<std::string, std::string>{{"0", "Q ,*"}, {"1", "Q ,fd00::1-fd00::9"}}));
}

TEST_F(AccessListDialogTest, OkLeavesIPv6ExternalServersWhereTheyAre) {
  // The record closes the servers up and holds the IPv6 one as 0: sent back
  // unslotted, the server would write 192.0.2.3 over "DNS2".
  StartServer("Domain=home.lan\nDNS2=fd00::53\nDNS3=192.0.2.3\nDNS-Name3=three.example\n");
  Open();
  Box("1031")->click();
  Click("1");
  std::map<std::string, std::string> quorin = Section("Quorin");
  // A field that was absent must stay absent; the empty first slot must not come back as a "DNS1"
  // value.
  EXPECT_EQ(quorin.count("DNS1"), 0u);
  EXPECT_EQ(quorin["DNS2"], "fd00::53");
  EXPECT_EQ(quorin["DNS3"], "192.0.2.3");
  EXPECT_EQ(quorin["DNS-Name3"], "three.example");
  EXPECT_EQ(quorin["AccessControl"], "1");
}

// Against a stand-in for the control socket, which gives IPv6 entries in
// the walk as the server's reply has them.
// The real server's walk: its IPv6 entries (a prefix shown as its range)
// reach the dialog beside the IPv4 ones, and go back as text unchanged.
TEST_F(AccessListDialogTest, TheServersIPv6EntriesShowAndGoBackAsText) {
  StartServer();
  // The rights are written here without the trailing space the dialog would add. They come back as
  // "Q," and not "Q ,", because a row's rights are rebuilt only when one of its boxes is clicked.
  WriteTextFile(dir_.File("quorin.conf"), ReadTextFile(dir_.File("quorin.conf")) +
                                              "[Access]\n0=Q,10.0.0.1-10.0.0.9\n1=Q Z,fd00:1::/64\n2=U,2001:db8::7\n");
  ASSERT_GE(SendCommand(kCmdReloadAccess, 0, nullptr), 0);
  Open();
  ASSERT_TRUE(dialog_->Readable());
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q|10.0.0.1|10.0.0.9", "Q Z|fd00:1::|fd00:1::ffff:ffff:ffff:ffff",
                                                  "U|2001:db8::7|"}));
  Click("1");
  // The prefix is written back as its first and last address, which covers the same addresses as
  // the /64.
  EXPECT_EQ(AccessSection(), (std::map<std::string, std::string>{{"0", "Q,10.0.0.1-10.0.0.9"},
                                                                 {"1", "Q Z,fd00:1::-fd00:1::ffff:ffff:ffff:ffff"},
                                                                 {"2", "U,2001:db8::7"}}));
  // The server reads them back as they were.
  Open();
  EXPECT_EQ(RowTexts().size(), 3u);
  EXPECT_EQ(RowTexts()[2], "U|2001:db8::7|");
}

// Reuses the dialog helpers but starts no server: the environment variable points the panel at a
// fake socket in the test's directory, which replays a prepared walk and records what it is sent.
class AccessListWalkTest : public AccessListDialogTest {
 protected:
  void SetUp() override {
    AccessListDialogTest::SetUp();
    fake_ = std::make_unique<FakeControlServer>(dir_.File("control"));
    ASSERT_TRUE(fake_->Listening());
    pipe_ = std::make_unique<ScopedEnv>("VELTRIN_PIPE", dir_.File("control"));
  }
  void TearDown() override {
    // The base teardown destroys the dialog first, so the fake is still there for as long as the
    // dialog exists.
    AccessListDialogTest::TearDown();
    fake_.reset();
  }
  std::unique_ptr<FakeControlServer> fake_;
};

TEST_F(AccessListWalkTest, IPv6EntriesShowAndSurviveAnEditOfAnother) {
  ServerSettings record{};
  record.AccessControl = 1;
  record.DnsCount = 2;
  ASSERT_TRUE(ParseIPv4("192.0.2.3", &record.DnsAddr[1]));  // closed up, the IPv6 server in slot 0
  strcpy(record.DnsName[1], "three.example");
  fake_->SetRecord(record);
  // The record alone cannot tell which key an address came from. These values show that its slot 1
  // belongs to "DNS3" and that "DNS2" is an IPv6 server, which the dialog needs to place them
  // again.
  fake_->SetValue("Quorin", "DNS2", "fd00::53");
  fake_->SetValue("Quorin", "DNS3", "192.0.2.3");
  fake_->SetValue("Quorin", "DNS-Name3", "three.example");
  // Each reply names the cursor of the next one, 2, 3 and 4, and the last carries 0 to end the
  // walk.
  fake_->SetWalk({{24, IPv4Reply(2, "Q ", 0x0A000001, 0x0A000009)},
                  {104, IPv6Reply(3, "Q Z ", "fd00::1", "fd00::ff")},
                  {104, IPv6Reply(4, "Q ", "fd00::zz", "")},  // unreadable: left out, the walk goes on
                  {104, IPv6Reply(0, "U", "fd00::53", "")}});
  Open();
  ASSERT_TRUE(dialog_->Readable());
  EXPECT_TRUE(Box("1031")->isChecked());
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"Q |10.0.0.1|10.0.0.9", "Q Z |fd00::1|fd00::ff", "U|fd00::53|"}));
  ClickRow(1);
  EXPECT_EQ(Edit("1038")->text(), "fd00::1");
  EXPECT_EQ(Edit("1039")->text(), "fd00::ff");

  ClickRow(0);
  Edit("1039")->setText("10.0.0.20");
  Box("1057")->click();
  Click("1");

  std::map<std::string, std::string> values = fake_->Values();
  EXPECT_EQ(values["Access/0"], "Q Z ,10.0.0.1-10.0.0.20");
  EXPECT_EQ(values["Access/1"], "Q Z ,fd00::1-fd00::ff");
  EXPECT_EQ(values["Access/2"], "U,fd00::53");
  // Four entries were walked and three could be read, so the rows take the keys 0 to 2 and the
  // unreadable entry is given none.
  EXPECT_EQ(values.count("Access/3"), 0u);
  // The record goes back slotted by key: field n is slot n-1.
  std::vector<ServerSettings> sent = fake_->RecordsWritten();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AccessControl, 1);
  // The count stays at two servers even though the highest slot in use is now the third; it does
  // not mark the end of the filled slots.
  EXPECT_EQ(sent[0].DnsCount, 2);
  EXPECT_EQ(sent[0].DnsAddr[0], 0u);
  EXPECT_EQ(sent[0].DnsAddr[1], 0u) << "the IPv6 server of DNS2";
  EXPECT_EQ(sent[0].DnsAddr[2], record.DnsAddr[1]);
  EXPECT_STREQ(sent[0].DnsName[1], "");
  EXPECT_STREQ(sent[0].DnsName[2], "three.example");
  // The reload has to be the last command, after all values are written, or the server would read
  // a half-written list.
  EXPECT_EQ(fake_->Commands().back(), kCmdReloadAccess);
}

}  // namespace
