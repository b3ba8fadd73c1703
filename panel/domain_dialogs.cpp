/*
 * Runs three modal dialogs over the control connection: one edits the local zone's header, one
 * adds or modifies a record, one adds names to the block list. The first two read the zone header
 * into the shared PanelZone when they open; the record dialog takes its default domain and TTL
 * from there and sends the header back with a higher serial after an addition. Widgets carry
 * numeric object names, and the same numbers are used to translate them and find them again.
 * Requests share one buffer, so a reply has to be used before the next request goes out.
 */
#include "panel/domain_dialogs.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/address.h"
#include "common/control_message.h"
#include "panel/address_edit.h"
#include "panel/dialogs.h"
#include "panel/language.h"
#include "panel/language_file.h"
#include "panel/panel_state.h"
#include "panel/panel_window.h"
#include "panel/control_client.h"

// Starts all zero, and a failed read leaves it as it was. AddEntryDialog raises Serial in place,
// while LocalDomainDialog::OnOk sends a header of its own and does not touch this one.
ZoneHeader PanelZone{};

namespace {

constexpr uint32_t kTypeA = 1, kTypeNS = 2, kTypeCNAME = 5, kTypeMX = 15, kTypeAAAA = 28, kTypeSRV = 33;
// This table, the keys below and the combo box share one order, so index 3 is MX in each.
// ApplyType, FillFromRecord and OnOk depend on it.
constexpr uint32_t kEntryTypes[] = {kTypeA, kTypeNS, kTypeCNAME, kTypeMX, kTypeAAAA, kTypeSRV};
constexpr const char* kEntryKeys[] = {"A", "NS", "CNAME", "MX", "AAAA", "SRV"};

// A field filled to its last byte has no NUL, so the length is bounded by the array.
std::string HeaderText(const char (&field)[256]) { return std::string(field, strnlen(field, sizeof field)); }

void SetHeaderText(char (&field)[256], const std::string& text) { snprintf(field, sizeof field, "%s", text.c_str()); }

// What an edit holds, cut as the fixed-size buffers of the wire formats take it.
std::string FieldText(const QLineEdit* edit, size_t limit = 255) { return CutText(edit->text().toStdString(), limit); }

void DropTrailingDot(std::string* text) {
  if (!text->empty() && text->back() == '.') text->pop_back();
}

// Text without a leading number gives 0; "3600s" gives 3600.
uint32_t ReadNumber(const std::string& text) {
  unsigned value = 0;
  return sscanf(text.c_str(), "%u", &value) == 1 ? value : 0;
}

// Reads the header into PanelZone; a socket failure shows in the main window.
void ReadZoneHeader() {
  alignas(8) uint8_t reply[kControlMessageSize - kControlHeaderSize];
  int r = QueryServer(kCmdReadZoneHeader, 0, nullptr, sizeof(ZoneHeader), reply);
  if (r < 0) ShowControlError();
  // The minimum size passed above means a result of 1 guarantees a whole ZoneHeader arrived; on
  // any other result PanelZone keeps its old content.
  if (r == 1) memcpy(&PanelZone, reply, sizeof PanelZone);
}

QPushButton* Button(QWidget* parent, int id, const char* text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::number(id));
  return b;
}

QLabel* Label(QWidget* parent, int id, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::number(id));
  return l;
}

QLineEdit* LineEdit(QWidget* parent, int id) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::number(id));
  // This limit counts characters, while toStdString yields UTF-8, which can be longer; FieldText
  // therefore cuts the text again.
  e->setMaxLength(255);
  return e;
}

// OK and Cancel at the bottom right; Cancel closes without a request.
QPushButton* AddButtons(QDialog* dialog, QVBoxLayout* layout) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton* ok = Button(dialog, 1, "OK");
  QPushButton* cancel = Button(dialog, 2, "Cancel");
  ok->setDefault(true);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addLayout(row);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // OK is left unconnected, because each dialog's OnOk decides whether the input is good enough to
  // close on.
  return ok;
}

// The add-record request: type in the size word, then TTL, value, 16-bit
// value, name length, data length (0: NUL-terminated text), name, data.
// -1 socket failure, 0 refused, 1 added.
int SendAddRecord(uint32_t type, uint32_t ttl, uint32_t value, uint32_t port, const std::string& name, const void* data,
                  uint32_t data_length) {
  // Builds the request directly in the shared buffer, without a bounds check of its own. It relies
  // on QualifyName keeping name and target below 256 characters each, which limits the payload to
  // 20 + 256 + 256 = 532 bytes.
  ControlMessage& m = ControlBuffer();
  m.Code = kCmdAddRecord;
  m.Size = type;
  const uint32_t name_length = static_cast<uint32_t>(name.size());
  const uint32_t words[5] = {ttl, value, port, name_length, data_length};
  memcpy(m.Payload, words, sizeof words);
  uint8_t* p = m.Payload + sizeof words;
  // The name goes with its NUL although name_length leaves it out. An A record for "a.b" thus
  // takes 20 bytes of words, 4 of name and 1 for the empty data, 25 in all.
  memcpy(p, name.c_str(), name_length + 1);
  p += name_length + 1;
  if (data_length > 0) {
    memcpy(p, data, data_length);
    p += data_length;
  } else {
    // Text data with its NUL; an A record carries only the NUL.
    const char* text = data != nullptr ? static_cast<const char*>(data) : "";
    size_t n = strlen(text) + 1;
    memcpy(p, text, n);
    p += n;
  }
  // Measured from the start of the message, so the length includes the header.
  long r = ServerTransact(static_cast<size_t>(p - reinterpret_cast<uint8_t*>(&m)));
  if (r < 0) return -1;
  // m now holds the reply: Code is the server's answer, no longer kCmdAddRecord.
  return r >= 4 && m.Code == kControlOk ? 1 : 0;
}

}  // namespace

bool QualifyName(const std::string& name, const std::string& domain, std::string* result) {
  if (domain.empty()) return false;
  std::string out;
  if (!name.empty() && name.back() == '.')
    out = name.substr(0, name.size() - 1);
  else if (name.empty())
    out = domain;
  else
    out = name + "." + domain;
  // At most 255 characters, which leaves room for the NUL in a 256-byte buffer.
  if (out.size() >= 256) return false;
  *result = out;
  return true;
}

std::string LoadedLine(const ZoneHeader& header, bool secondary) {
  // A secondary that has not been refreshed yet has RefreshedAt 0 and falls back to the load time,
  // marked (db) like that of a primary.
  const bool transferred = secondary && header.RefreshedAt != 0;
  time_t when = static_cast<time_t>(transferred ? header.RefreshedAt : header.LoadedAt);
  struct tm local;
  char text[128];
  // When strftime returns 0 the content of text is undefined, so an empty string is returned in
  // its place.
  if (localtime_r(&when, &local) == nullptr ||
      strftime(text, sizeof text, transferred ? "%x %H:%M:%S (server)" : "%x %H:%M:%S (db)", &local) == 0)
    return std::string();
  return text;
}

// ---- Local Domain ----

LocalDomainDialog::LocalDomainDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("103");
  setWindowTitle("Local Domain");
  auto* layout = new QVBoxLayout(this);

  auto* settings = new QGroupBox("Domain Settings", this);
  settings->setObjectName("1089");
  auto* grid = new QGridLayout(settings);
  const struct {
    int label, edit;
    const char* text;
  } rows[] = {{1096, 1000, "Local Domain Name:"},        {1095, 1001, "Primary Name server:"},
              {1094, 1002, "Responsible Mail Address:"}, {1093, 1035, "Database Version:"},
              {1092, 1051, "Refresh Timeout (s):"},      {1091, 1036, "Refresh retry (s):"},
              {1090, 1037, "Expires after (s):"}};
  int row = 0;
  for (const auto& r : rows) {
    grid->addWidget(Label(settings, r.label, r.text), row, 0);
    QLineEdit* edit = LineEdit(settings, r.edit);
    // Names and mail addresses should show whole at the first look.
    edit->setMinimumWidth(220);
    grid->addWidget(edit, row, 1);
    row++;
  }
  layout->addWidget(settings);

  auto* entries = new QGroupBox("Database entries", this);
  entries->setObjectName("1110");
  auto* entry_grid = new QGridLayout(entries);
  entry_grid->addWidget(Label(entries, 1097, "Lifetime (TTL) (s):"), 0, 0);
  entry_grid->addWidget(LineEdit(entries, 1008), 0, 1);
  entry_grid->addWidget(Label(entries, 1111, "loaded:"), 1, 0);
  entry_grid->addWidget(Label(entries, 1066, QString()), 1, 1);
  layout->addWidget(entries);

  QPushButton* refresh = Button(this, 1065, "Refresh from Primary Server");
  layout->addWidget(refresh, 0, Qt::AlignLeft);
  QPushButton* ok = AddButtons(this, layout);
  connect(ok, &QPushButton::clicked, this, &LocalDomainDialog::OnOk);
  connect(refresh, &QPushButton::clicked, this, &LocalDomainDialog::OnRefresh);

  // Translation has to follow the building of the widgets, since TranslateControl is given only
  // their ids. Id 0 stands for the dialog itself.
  TranslateControl(this, 0, "DOMAIN");
  const struct {
    int id;
    const char* key;
  } texts[] = {{1089, "SETTINGS"},   {1096, "DOM_NAME"},
               {1095, "DOM_SERVER"}, {1094, "DOM_ADMIN"},
               {1093, "DOM_SERIAL"}, {1092, "DOM_REFRESH"},
               {1091, "DOM_RETRY"},  {1090, "DOM_EXPIRES"},
               {1110, "ENTRIES"},    {1097, "TTL"},
               {1111, "LOADED"},     {1065, "RELOAD"},
               {2, "CANCEL"},        {1, "OK"}};
  for (const auto& t : texts) TranslateControl(this, t.id, t.key);
  nodomain_ = LoadQText(6, "NODOMAIN", 255);
  nomail_ = LoadQText(7, "NOMAIL", 255);

  ReadZoneHeader();
  Edit(1000)->setText(QString::fromStdString(HeaderText(PanelZone.Domain)));
  Edit(1001)->setText(QString::fromStdString(HeaderText(PanelZone.Server)));
  std::string mail = HeaderText(PanelZone.Administrator);
  if (mail.find('@') == std::string::npos) {
    size_t dot = mail.find('.');
    if (dot != std::string::npos) mail[dot] = '@';
  }
  Edit(1002)->setText(QString::fromStdString(mail));
  Edit(1035)->setText(QString::number(PanelZone.Serial));
  Edit(1051)->setText(QString::number(PanelZone.Refresh));
  Edit(1036)->setText(QString::number(PanelZone.Retry));
  Edit(1037)->setText(QString::number(PanelZone.Expire));
  Edit(1008)->setText(QString::number(PanelZone.TTL));
  // A non-zero Primary setting makes this server a secondary.
  const bool secondary = Panel.settings.Primary != 0;
  findChild<QLabel*>("1066")->setText(QString::fromStdString(LoadedLine(PanelZone, secondary)));

  // A secondary takes its data from the primary: it is refreshed, not edited.
  refresh->setVisible(secondary);
  refresh->setEnabled(Panel.is_administrator);
  ok->setEnabled(Panel.is_administrator && !secondary);
}

QLineEdit* LocalDomainDialog::Edit(int id) const { return findChild<QLineEdit*>(QString::number(id)); }

void LocalDomainDialog::OnOk() {
  ZoneHeader h;
  // The struct is sent as raw bytes, so it is cleared first, padding included. LoadedAt and
  // RefreshedAt are not filled in below and go out as 0.
  memset(&h, 0, sizeof h);
  std::string domain = FieldText(Edit(1000));
  DropTrailingDot(&domain);
  if (domain.empty()) {
    ShowError(this, Language.title, nodomain_.toStdString());
    return;
  }
  std::string server = FieldText(Edit(1001));
  DropTrailingDot(&server);
  std::string mail = FieldText(Edit(1002));
  DropTrailingDot(&mail);
  size_t at = mail.find('@');
  // There must be text on both sides of the @. The final dot is already gone here, so "user@." is
  // refused just like "user@".
  if (at == std::string::npos || at == 0 || at + 1 == mail.size()) {
    ShowError(this, Language.title, nomail_.toStdString());
    return;
  }
  mail[at] = '.';  // the zone form of the address
  SetHeaderText(h.Domain, domain);
  // Taken from the stored field, not from the typed string, so that length and content agree.
  h.DomainLength = static_cast<int32_t>(strlen(h.Domain));
  SetHeaderText(h.Server, server);
  SetHeaderText(h.Administrator, mail);
  h.Serial = ReadNumber(FieldText(Edit(1035)));
  h.Refresh = ReadNumber(FieldText(Edit(1051)));
  h.Retry = ReadNumber(FieldText(Edit(1036)));
  h.Expire = ReadNumber(FieldText(Edit(1037)));
  h.TTL = ReadNumber(FieldText(Edit(1008)));
  if (SendCommand(kCmdSaveZone, sizeof h, &h) < 0) ShowControlError();
  accept();
}

void LocalDomainDialog::OnRefresh() {
  int r = SendCommand(kCmdStartTransfer, 0, nullptr);
  if (r < 0) {
    ShowControlError();
    return;
  }
  // A refused transfer leaves the dialog open.
  if (r > 0) accept();
}

// ---- Add Entry ----

AddEntryDialog::AddEntryDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("105");
  setWindowTitle("Add Entry");
  auto* layout = new QVBoxLayout(this);
  QLabel* info = Label(this, 1082,
                       "Enter the name of the host, nameserver or mail server you want to add. Names can be "
                       "specified as absolute (including domain with a trailing dot) or relative (to the local "
                       "domain without a trailing dot).");
  info->setWordWrap(true);
  layout->addWidget(info);

  auto* grid = new QGridLayout;
  grid->addWidget(Label(this, 1142, "Type:"), 0, 0);
  type_ = new QComboBox(this);
  type_->setObjectName("1020");
  grid->addWidget(type_, 0, 1);
  name_label_ = Label(this, 1017, "Host name:");
  grid->addWidget(name_label_, 1, 0);
  name_ = LineEdit(this, 1022);
  grid->addWidget(name_, 1, 1);
  value_label_ = Label(this, 1018, "IP Address:");
  grid->addWidget(value_label_, 2, 0);
  // The address and the value share one place; the type shows one of them.
  address_ = LineEdit(this, 1006);
  value_ = LineEdit(this, 1003);
  grid->addWidget(address_, 2, 1);
  grid->addWidget(value_, 2, 1);
  more_label_ = Label(this, 1019, QString());
  grid->addWidget(more_label_, 3, 0);
  more_ = LineEdit(this, 1009);
  grid->addWidget(more_, 3, 1);
  layout->addLayout(grid);
  QPushButton* ok = AddButtons(this, layout);
  connect(ok, &QPushButton::clicked, this, &AddEntryDialog::OnOk);

  // OnOk needs this header: Domain completes relative names, TTL goes into the new record, and
  // Serial is the number that gets raised.
  ReadZoneHeader();
  TranslateControl(this, 0, "ADD");
  TranslateControl(this, 1082, "ADDINFO");
  TranslateControl(this, 2, "CANCEL");
  TranslateControl(this, 1, "OK");
  TranslateControl(this, 1142, "TYPE");
  exist_ = LoadText(5, "EXIST", 255);

  for (int i = 0; i < 6; i++) type_->addItem(LoadQText(50 + i, kEntryKeys[i], 63));
  type_->setCurrentIndex(0);
  InstallAddressEdit(address_);
  address_->clear();
  ok->setEnabled(Panel.is_administrator);
  // Connected only after the list is filled, because adding the first item already changes the
  // current index. That is why the first type is applied by a direct call.
  connect(type_, &QComboBox::currentIndexChanged, this, &AddEntryDialog::ApplyType);
  ApplyType(0);

  // Handle 0 means no record is selected, and the dialog stays empty for a new one.
  if (Panel.selected_handle != 0) {
    name_->setText(QString::fromStdString(Panel.selected_name));
    FillFromRecord();
  }
  name_->setFocus();
}

void AddEntryDialog::ApplyType(int entry) {
  // A combo box without a selection reports -1, which must not index the tables.
  if (entry < 0 || entry > 5) return;
  static const char* const kName[] = {"NAME_A", "NAME_NS", "NAME_CNAME", "NAME_MX", "NAME_AAAA", "NAME_SRV"};
  static const char* const kAddr[] = {"ADDR_A", "ADDR_NS", "ADDR_CNAME", "ADDR_MX", "ADDR_AAAA", "ADDR_SRV"};
  static const char* const kMore[] = {"MORE_A", "MORE_NS", "MORE_CNAME", "MORE_MX", "MORE_AAAA", "MORE_SRV"};
  // The text ids run in the order of the types: MX, entry 3, takes 32, 38 and 44.
  name_label_->setText(LoadQText(29 + entry, kName[entry], 63));
  value_label_->setText(LoadQText(35 + entry, kAddr[entry], 63));
  more_label_->setText(LoadQText(41 + entry, kMore[entry], 63));
  // MX and SRV need a second field for the target host, because the first one holds their numbers.
  const bool two_values = entry == 3 || entry == 5;
  address_->setVisible(entry == 0);
  value_->setVisible(entry != 0);
  more_->setVisible(two_values);
  more_label_->setVisible(two_values);
  name_->setFocus();
}

// Modify: the record as the server holds it now. One that vanished in the
// meantime leaves the dialog as for a new record, with the name filled in.
void AddEntryDialog::FillFromRecord() {
  alignas(8) uint8_t copy[kControlMessageSize - kControlHeaderSize];
  memset(copy, 0, sizeof copy);
  const uint64_t handle = Panel.selected_handle;
  // Asks for at least 40 bytes, which covers the fixed offsets read below, up to the name length
  // at 33.
  int r = QueryServer(kCmdWalkZone, sizeof handle, &handle, 40, copy);
  if (r < 0) ShowControlError();
  if (r != 1) return;
  // Set only once the record has been read, so OnOk does not try to remove one that is gone.
  modify_handle_ = handle;
  // The size word is still in the shared buffer and has to be read before another request
  // overwrites it.
  const size_t size = ControlBuffer().Size;
  uint32_t value, type;
  uint16_t port;
  memcpy(&value, copy + 20, 4);
  memcpy(&port, copy + 26, 2);
  memcpy(&type, copy + 28, 4);
  const size_t name_length = copy[33];
  // The data follows the name, so its place depends on the name's length: for 3 characters it
  // starts at 38.
  const size_t data_at = 35 + name_length;
  // The target text, bounded by what arrived.
  std::string target;
  if (data_at < size) {
    const char* text = reinterpret_cast<const char*>(copy + data_at);
    target.assign(text, strnlen(text, size - data_at));
  }
  // The final dot marks the target as absolute. Without it QualifyName would append the domain
  // again on OK, turning "mail.example.org" into "mail.example.org.example.org".
  const QString dotted = QString::fromStdString(target + ".");
  int entry = 0;
  switch (type) {
    case kTypeNS:
      entry = 1;
      break;
    case kTypeCNAME:
      entry = 2;
      break;
    case kTypeMX:
      entry = 3;
      break;
    case kTypeAAAA:
      entry = 4;
      break;
    case kTypeSRV:
      entry = 5;
      break;
    // A type outside the list is shown as A with an empty address, since the second switch fills
    // nothing in for it.
    default:
      break;
  }
  type_->setCurrentIndex(entry);
  // setCurrentIndex signals only an actual change of index; the direct call sets labels and fields
  // in either case.
  ApplyType(entry);
  switch (type) {
    case kTypeA: {
      char text[kIPv4TextSize];
      address_->setText(FormatIPv4(value, text));
      break;
    }
    case kTypeNS:
    case kTypeCNAME:
      value_->setText(dotted);
      break;
    case kTypeMX:
      value_->setText(QString::number(value));
      more_->setText(dotted);
      break;
    case kTypeAAAA:
      // An IPv6 address is shown only if all its 16 bytes arrived.
      if (data_at + 16 <= size) {
        char text[kIPv6TextSize];
        value_->setText(FormatIPv6(copy + data_at, text));
      }
      break;
    case kTypeSRV:
      // Priority is the upper half of value and weight the lower: 655365 is 10 * 65536 + 5, so
      // with port 5060 the field shows "10 5 5060".
      value_->setText(QString("%1 %2 %3").arg(value >> 16).arg(value & 0xFFFF).arg(port));
      more_->setText(dotted);
      break;
    default:
      break;
  }
}

void AddEntryDialog::OnOk() {
  const std::string domain = HeaderText(PanelZone.Domain);
  const std::string typed = FieldText(name_);
  std::string name;
  // The focus moves first, so when a check below returns early the dialog stays open with the
  // cursor in the name field.
  name_->setFocus();
  if (!QualifyName(typed, domain, &name)) return;
  const int entry = type_->currentIndex();
  if (entry < 0 || entry > 5) return;
  const uint32_t type = kEntryTypes[entry];
  const std::string value_text = FieldText(value_);
  const std::string more_text = FieldText(more_);
  uint32_t value = 0, port = 0;
  std::string target;
  uint8_t address6[16];
  const void* data = nullptr;
  uint32_t data_length = 0;
  switch (type) {
    case kTypeA: {
      uint32_t address;
      // QualifyName has turned an empty name into the domain itself. A and CNAME refuse that by
      // testing what was typed; the other types accept it as a record of the domain.
      if (typed.empty() || !ParseIPv4(FieldText(address_).c_str(), &address)) return;
      if (address == 0 || address == 0xFFFFFFFF) return;
      value = address;
      break;
    }
    case kTypeNS:
      if (value_text.empty() || !QualifyName(value_text, domain, &target)) return;
      break;
    case kTypeCNAME:
      if (typed.empty() || value_text.empty() || !QualifyName(value_text, domain, &target)) return;
      break;
    case kTypeMX: {
      unsigned preference;
      if (sscanf(value_text.c_str(), "%u", &preference) != 1) return;
      if (more_text.empty() || !QualifyName(more_text, domain, &target)) return;
      value = preference;
      break;
    }
    case kTypeAAAA:
      if (!ParseIPv6(value_text.c_str(), address6)) return;
      // address6 is declared outside the switch because data still points to it when the request
      // is built.
      data = address6;
      data_length = 16;
      break;
    case kTypeSRV: {
      unsigned priority, weight, srv_port;
      if (sscanf(value_text.c_str(), "%u %u %u", &priority, &weight, &srv_port) != 3) return;
      if (more_text.empty() || !QualifyName(more_text, domain, &target)) return;
      // Reverses the split in FillFromRecord: "10 5 5060" gives 655365 and port 5060. Each number
      // is reduced to 16 bits, the priority by the shift and the others by the masks, so port
      // 65537 becomes 1.
      value = (priority << 16) | (weight & 0xFFFF);
      port = srv_port & 0xFFFF;
      break;
    }
    default:
      return;
  }
  // Only the types with a host name as target fill it. AAAA keeps its 16 raw bytes, and A keeps a
  // null pointer, which SendAddRecord sends as a lone NUL.
  if (!target.empty()) data = target.c_str();

  // Modifying is a removal by handle followed by an ordinary add.
  if (modify_handle_ != 0 && SendCommand(kCmdRemoveRecord, sizeof modify_handle_, &modify_handle_) < 0)
    ShowControlError();
  int r = SendAddRecord(type, PanelZone.TTL, value, port, name, data, data_length);
  if (r == 0) {
    ShowError(nullptr, Language.title, exist_);
    name_->setFocus();
    return;
  }
  if (r < 0) ShowControlError();
  // Secondaries compare serials to see whether a zone has changed, so an addition has to raise it
  // and save the header.
  PanelZone.Serial++;
  if (SendCommand(kCmdSaveZone, sizeof PanelZone, &PanelZone) < 0) ShowControlError();
  accept();
}

// ---- Block Domain ----

BlockDomainDialog::BlockDomainDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("114");
  setWindowTitle("Add entry to list of blocked domains");
  auto* layout = new QVBoxLayout(this);
  name_ = LineEdit(this, 1022);
  layout->addWidget(name_);
  QLabel* help = Label(this, 1017, LoadQText(57, "WILDCARD", 255));
  layout->addWidget(help);
  QPushButton* ok = AddButtons(this, layout);
  connect(ok, &QPushButton::clicked, this, &BlockDomainDialog::OnOk);

  exist_ = LoadText(5, "EXIST", 255);
  TranslateControl(this, 0, "BLOCK");
  TranslateControl(this, 2, "CANCEL");
  TranslateControl(this, 1, "OK");
  // Kept apart from the edit field, so that OnOk can tell a renamed entry from an unchanged one.
  opened_on_ = Panel.selected_name;
  // A cached name offered for blocking is not a list entry: renaming it
  // must not remove whatever entry happens to block the cached name.
  from_block_list_ = Panel.view_mode == 2;
  name_->setText(QString::fromStdString(opened_on_));
  ok->setEnabled(Panel.is_administrator);
  name_->setFocus();
}

void BlockDomainDialog::OnOk() {
  const std::string name = FieldText(name_);
  if (name.empty()) return;
  // Renaming a list entry means removing the old name and adding the new one; an unchanged name
  // skips the removal. Both requests count the NUL in their length.
  if (from_block_list_ && !opened_on_.empty() && name != opened_on_)
    SendCommand(kCmdRemoveBlockedDomain, 0, opened_on_.c_str(), opened_on_.size() + 1);
  // The server stores names without their final dot; it drops one given.
  int r = SendCommand(kCmdAddBlockedDomain, 0, name.c_str(), name.size() + 1);
  // A refusal keeps the dialog open, so another name can be tried.
  if (r == 0) {
    ShowError(nullptr, Language.title, exist_);
    name_->setFocus();
    return;
  }
  if (r < 0) ShowControlError();
  accept();
}

// ---- entry points ----

bool OpenLocalDomain(QWidget* parent) {
  LocalDomainDialog dialog(parent);
  // exec returns only when the dialog has closed, so it can live on the stack. The result is true
  // after Cancel too, as it tells only that the dialog was created.
  dialog.exec();
  return true;
}

bool OpenAddEntry(QWidget* parent) {
  AddEntryDialog dialog(parent);
  dialog.exec();
  return true;
}

bool OpenBlockDomain(QWidget* parent) {
  BlockDomainDialog dialog(parent);
  dialog.exec();
  return true;
}
