/*
 * Builds the preferences dialog, whose pages edit parts of one shared record, Panel.settings. The
 * General page reads that record from the server and so has to be built before the pages that fill
 * from the copy. A user's edit marks its page as changed and enables the Apply button. Applying
 * walks through the changed pages: a settings page writes its controls into the shared copy,
 * stores values without a field in the record by key, and then sends the whole record, while the
 * Language page chooses a language module. A separate dialog shows the names from the last server
 * certificate.
 */
#include "panel/preferences_sheet.h"

#include <strings.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/control_message.h"
#include "common/server_settings.h"
#include "common/settings.h"
#include "panel/address_edit.h"
#include "panel/dialogs.h"
#include "panel/forwarder_fields.h"
#include "panel/language.h"
#include "panel/language_file.h"
#include "panel/panel_state.h"
#include "panel/panel_window.h"
#include "panel/control_client.h"

// Set anew each time the General page is built. A refused or short reply (status 0) still counts
// as readable; only a negative status makes it false.
bool SettingsReadable = false;

namespace {

constexpr int kImageRole = Qt::UserRole + 1;  // 0 not selected, 1 selected
constexpr int kRowRole = Qt::UserRole;        // the row's InterfaceAddr index

// Decides whether the pages enable their controls. It depends on the General page having set
// SettingsReadable, one more reason for that page to be built first.
bool Editable() { return Panel.is_administrator && SettingsReadable; }

// The external servers by key as the sheet opened, when they could be read
// (the Server page shows the record's otherwise).
ForwarderFields Forwarders;
bool ForwardersByKey = false;

// Every page sends the whole copy: the server takes the record as it is.
void SendSettings() {
  // The Apply methods change the shared copy first and call this last, so the record goes out with
  // all of the page's fields in place.
  if (SendCommand(kCmdWriteSettings, sizeof(ServerSettings), &Panel.settings) < 0) ShowControlError();
}

// A [Quorin] value the fixed record has no field for, through commands 48
// and 49; the default when it cannot be read.
int ReadKeyedSetting(const char* key, int fallback) {
  // As large as the payload of the longest control message.
  char text[kControlMessageSize - kControlHeaderSize];
  // Only 1 means that a value was read; a refusal and a socket failure both end in the fallback.
  if (ReadServerSetting("Quorin", key, text, sizeof text) != 1) return fallback;
  return ParseSettingInt(text, fallback);
}

// Written before the record, whose replacement makes the server load the
// file again. The default is stored as no value, as the server does.
void WriteKeyedSetting(const char* key, int value, int fallback) {
  std::string text = std::to_string(value);
  // With a fallback of 0, a value of 0 goes out as null and 3600 as the text "3600".
  WriteServerSetting("Quorin", key, value == fallback ? nullptr : text.c_str());
}

QString AddressText(uint32_t address) {
  // The record stores "no address" as 0, which shows as an empty field and not as four zeros.
  // FieldAddress turns the empty field back into 0.
  if (address == 0) return QString();
  char text[kIPv4TextSize];
  return QString::fromLatin1(FormatIPv4(address, text));
}

// The address of a field, 0 when empty or invalid.
uint32_t FieldAddress(const QLineEdit* edit) {
  uint32_t address = 0;
  if (!ParseIPv4(edit->text().toLatin1().constData(), &address)) return 0;
  return address;
}

// "%u": blanks, an optional sign and digits; false when the text does not
// begin with a number, so the caller keeps its value.
bool ReadUnsigned(const std::string& text, uint32_t* value) {
  // The text is checked by hand before the conversion, because strtoull returns 0 for text without
  // digits, which could not be told from a typed 0.
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  // What follows the digits does not matter: "12abc" passes and gives 12. A minus sign is applied
  // by strtoull and the cast keeps the low 32 bits, so "-1" gives 0xFFFFFFFF.
  if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
  *value = static_cast<uint32_t>(strtoull(text.c_str(), nullptr, 10));
  return true;
}

// A decimal field: empty gives the default, a number replaces the value,
// anything else leaves it.
void ReadNumberField(const QLineEdit* edit, int32_t* field, uint32_t empty_value) {
  const std::string text = edit->text().toStdString();
  // Only a text of no characters counts as empty. A field holding just blanks goes on to
  // ReadUnsigned, fails there and leaves the old value in place, as "abc" does.
  if (text.empty()) {
    *field = static_cast<int32_t>(empty_value);
    return;
  }
  uint32_t value;
  if (ReadUnsigned(text, &value)) *field = static_cast<int32_t>(value);
}

// The images of the address list: a check mark for a selected address, an
// empty box for one that is not.
QPixmap DrawRowImage(int size, bool selected) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF box(s * 0.12, s * 0.12, s * 0.76, s * 0.76);
  // The added half pixel keeps the lines visible at the small size: the box is drawn 1.5 pixels
  // wide at 16 and 2.5 at 32, the check mark 2.5 and 4.5.
  p.setPen(QPen(QColor(60, 60, 60), s / 16.0 + 0.5));
  p.setBrush(Qt::white);
  p.drawRect(box);
  if (selected) {
    p.setPen(QPen(QColor(20, 140, 40), s / 8.0 + 0.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath mark;
    // The points are fractions of the box with y growing downwards: the stroke starts at the left
    // just below the middle, drops to its lowest point and rises to the upper right.
    mark.moveTo(box.left() + box.width() * 0.2, box.top() + box.height() * 0.55);
    mark.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.78);
    mark.lineTo(box.left() + box.width() * 0.82, box.top() + box.height() * 0.22);
    p.setBrush(Qt::NoBrush);
    p.drawPath(mark);
  }
  return pixmap;
}

QIcon RowImage(int image) {
  // Drawn at the first call and then shared by all rows. They are local to the function because a
  // QPixmap needs the running application object, which does not exist yet when globals are
  // initialised.
  static const QIcon icons[2] = {
      [] {
        QIcon icon;
        for (int size : {16, 32}) icon.addPixmap(DrawRowImage(size, false));
        return icon;
      }(),
      [] {
        QIcon icon;
        for (int size : {16, 32}) icon.addPixmap(DrawRowImage(size, true));
        return icon;
      }(),
  };
  return icons[image != 0 ? 1 : 0];
}

// Sets number and picture together. ToggleRow and GeneralPage::Apply read only the number, so a
// state changed without this function would make the list show something other than what is
// stored.
void SetRowImage(QTreeWidgetItem* item, int image) {
  item->setData(0, kImageRole, image);
  item->setIcon(0, RowImage(image));
}

// Returns the widget with its own type, so that creating, naming and assigning it fit into one
// expression. The number is the same one that the TranslateControl calls use for the control.
template <typename T>
T* Named(T* widget, int identifier) {
  widget->setObjectName(QString::number(identifier));
  return widget;
}

// The text is the built-in English caption; the pages call TranslateControl once their controls
// exist.
QLabel* Label(QWidget* parent, int identifier, const char* text) {
  return Named(new QLabel(QString::fromUtf8(text), parent), identifier);
}

QCheckBox* CheckBox(QWidget* parent, int identifier, const char* text) {
  return Named(new QCheckBox(QString::fromUtf8(text), parent), identifier);
}

QLineEdit* Edit(QWidget* parent, int identifier) { return Named(new QLineEdit(parent), identifier); }

}  // namespace

// The flag is what PreferencesSheet::OnApply tests, and the signal enables the Apply button. The
// pages connect their controls to this only after filling them, so the initial values do not count
// as changes.
void PreferencesPage::MarkChanged() {
  changed_ = true;
  emit Changed();
}

// ---------------------------------------------------------------- General

GeneralPage::GeneralPage(QWidget* parent) : PreferencesPage(parent) {
  setObjectName("102");
  // The other pages fill from the copy read here.
  ServerSettings settings;
  // The reply is taken into a local record, so that after a refused or short reply the page shows
  // the earlier copy instead of a half-filled one.
  int status = QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), &settings, sizeof settings);
  if (status == 1) Panel.settings = settings;
  if (status < 0) ShowControlError();
  // Has to be set before the keyed values are read and before Editable is asked further down.
  SettingsReadable = status >= 0;
  // Every page sends the record: slotted by field, so that none of them
  // moves a server to another key.
  ForwardersByKey = status == 1 && SlotForwardersByKey(&Panel.settings, &Forwarders);

  auto* layout = new QVBoxLayout(this);
  auto* protocol = Named(new QGroupBox("Protocol", this), 1088);
  auto* protocol_layout = new QGridLayout(protocol);
  log_ = CheckBox(protocol, 1069, "Log transactions");
  protocol_layout->addWidget(log_, 0, 0, 1, 3);
  protocol_layout->addWidget(Label(protocol, 1087, "Create new log file"), 1, 0);
  daily_ = Named(new QRadioButton("daily", protocol), 1072);
  monthly_ = Named(new QRadioButton("monthly", protocol), 1071);
  protocol_layout->addWidget(daily_, 1, 1);
  protocol_layout->addWidget(monthly_, 1, 2);
  layout->addWidget(protocol);
  blocking_ = CheckBox(this, 1120, "Support name blocking");
  layout->addWidget(blocking_);
  block_first_ = CheckBox(this, 1200, "Answer blocked names without asking the external servers");
  layout->addWidget(block_first_);
  layout->addWidget(Label(this, 1124, "Start on all or selected local IP addresses:"));
  addresses_ = Named(new QTreeWidget(this), 1005);
  addresses_->setColumnCount(1);
  addresses_->setHeaderHidden(true);
  addresses_->setRootIsDecorated(false);
  addresses_->header()->setStretchLastSection(true);
  layout->addWidget(addresses_, 1);

  TranslateControl(this, 1088, "PROTOCOL");
  TranslateControl(this, 1069, "LOG");
  TranslateControl(this, 1087, "NEWLOG");
  TranslateControl(this, 1072, "DAILY");
  TranslateControl(this, 1071, "MONTHLY");
  TranslateControl(this, 1120, "BLOCKING");
  TranslateControl(this, 1200, "BLOCKFIRST");
  TranslateControl(this, 1124, "INTERFACE");

  const ServerSettings& s = Panel.settings;
  log_->setChecked(s.Log != 0);
  (s.CreateLog == 1 ? daily_ : monthly_)->setChecked(true);
  blocking_->setChecked(s.Blocking != 0);
  // SettingsReadable is tested first, so that no further request is tried on a connection that has
  // just failed.
  block_first_->setChecked(SettingsReadable && ReadKeyedSetting("BlockBeforeForward", 0) != 0);
  // The count comes from the server and is brought into the range 0 to 16 before it is used as an
  // index: -1 gives no rows, 20 gives 16.
  const int count = s.InterfaceCount < 0 ? 0 : (s.InterfaceCount > 16 ? 16 : s.InterfaceCount);
  for (int j = 0; j < count; j++) {
    // The address is read byte by byte in memory order, so the first byte is the first number
    // shown, whatever the machine's byte order.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&s.InterfaceAddr[j]);
    auto* item =
        new QTreeWidgetItem(addresses_, QStringList(QString("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3])));
    // The index is kept with the row because it is also the row's bit in IncludeMask: a mask of 5,
    // binary 101, checks rows 0 and 2.
    item->setData(0, kRowRole, j);
    SetRowImage(item, (s.IncludeMask >> j) & 1);
  }

  const bool editable = Editable();
  log_->setEnabled(editable);
  blocking_->setEnabled(editable);
  block_first_->setEnabled(editable);
  addresses_->setEnabled(editable);
  // Called once the log box has its state, since the two radio buttons depend on it.
  UpdateEnabling();

  // clicked is emitted for the user's action and not for setChecked, so code that sets the box
  // does not mark the page as changed.
  connect(log_, &QCheckBox::clicked, this, [this] {
    UpdateEnabling();
    MarkChanged();
  });
  // The casts give the list a single element type, which the loop needs to deduce it from radio
  // buttons and check boxes together.
  for (QAbstractButton* b : {static_cast<QAbstractButton*>(daily_), static_cast<QAbstractButton*>(monthly_),
                             static_cast<QAbstractButton*>(blocking_), static_cast<QAbstractButton*>(block_first_)})
    connect(b, &QAbstractButton::clicked, this, &GeneralPage::MarkChanged);
  connect(addresses_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { ToggleRow(item); });
}

// Daily or monthly can be chosen only while logging is on. The disabled buttons keep their state,
// and Apply stores that state either way.
void GeneralPage::UpdateEnabling() {
  const bool on = Editable() && log_->isChecked();
  daily_->setEnabled(on);
  monthly_->setEnabled(on);
}

void GeneralPage::ToggleRow(QTreeWidgetItem* item) {
  // Only the row's own state flips here; the mask in the record is not touched until Apply.
  if (item != nullptr) SetRowImage(item, item->data(0, kImageRole).toInt() == 1 ? 0 : 1);
  // The row's highlight would hide its image.
  addresses_->clearSelection();
  addresses_->setCurrentItem(nullptr);
  MarkChanged();
}

void GeneralPage::Apply() {
  ServerSettings& s = Panel.settings;
  s.Log = log_->isChecked() ? 1 : 0;
  s.CreateLog = daily_->isChecked() ? 1 : 0;
  s.Blocking = blocking_->isChecked() ? 1 : 0;
  // Built up from zero, so bits without a row in the list are cleared. Checked rows 0 and 3 give 1
  // + 8 = 9.
  s.IncludeMask = 0;
  for (int i = 0; i < addresses_->topLevelItemCount(); i++) {
    QTreeWidgetItem* item = addresses_->topLevelItem(i);
    const int j = item->data(0, kRowRole).toInt();
    // The upper bound keeps the shift below the 32 bits of the mask, beyond which its result would
    // be undefined.
    if (j >= 0 && j < 32 && item->data(0, kImageRole).toInt() == 1) s.IncludeMask |= 1u << j;
  }
  // Has to stay ahead of SendSettings, which sets off the server's reload; a value written later
  // would miss that reload.
  WriteKeyedSetting("BlockBeforeForward", block_first_->isChecked() ? 1 : 0, 0);
  SendSettings();
}

// ---------------------------------------------------------------- Server

ServerPage::ServerPage(QWidget* parent) : PreferencesPage(parent) {
  setObjectName("112");
  auto* layout = new QVBoxLayout(this);
  secondary_ = CheckBox(this, 1062, "Secondary Server");
  layout->addWidget(secondary_);
  auto* primary_row = new QHBoxLayout;
  primary_row->addWidget(Label(this, 1112, "IP Address of Primary Server:"));
  primary_ = Edit(this, 1063);
  primary_row->addWidget(primary_);
  layout->addLayout(primary_row);
  auto_if_ = CheckBox(this, 1075, "Add IP addresses of local interfaces automatically");
  layout->addWidget(auto_if_);

  auto* group = Named(new QGroupBox("Requests for non local domains are forwarded to:", this), 1044);
  auto* group_layout = new QVBoxLayout(group);
  auto_dns_ = CheckBox(group, 1074, "Automatic IP address configuration (for dialup)");
  group_layout->addWidget(auto_dns_);
  auto* tls_row = new QHBoxLayout;
  use_tls_ = CheckBox(group, 1125, "Use TLS to external servers");
  tls_row->addWidget(use_tls_);
  auto* last_cert = Named(new QPushButton("View last Server Certificate", group), 1130);
  tls_row->addWidget(last_cert);
  group_layout->addLayout(tls_row);
  group_layout->addWidget(Label(group, 1043, "DNS Server IP Addresses (optional the names for TLS)"));
  auto* rows = new QGridLayout;
  for (int i = 0; i < 4; i++) {
    // The identifiers of a row run in parallel from three bases: the third row, i = 2, has label
    // 1115, address 1040 and name 1128.
    rows->addWidget(Label(group, 1113 + i, QString("%1.").arg(i + 1).toLatin1().constData()), i, 0);
    address_[i] = Edit(group, 1038 + i);
    name_[i] = Edit(group, 1126 + i);
    name_[i]->setMaxLength(255);
    rows->addWidget(address_[i], i, 1);
    rows->addWidget(name_[i], i, 2);
  }
  rows->setColumnStretch(1, 2);
  rows->setColumnStretch(2, 3);
  group_layout->addLayout(rows);
  next_on_servfail_ = CheckBox(group, 1202, "Ask the next server after SERVFAIL or REFUSED");
  group_layout->addWidget(next_on_servfail_);
  layout->addWidget(group);
  layout->addStretch(1);

  TranslateControl(this, 1062, "SECONDARY");
  TranslateControl(this, 1112, "PRIMARY");
  TranslateControl(this, 1043, "EXTERNAL");
  TranslateControl(this, 1044, "REQUESTS");
  TranslateControl(this, 1074, "AUTO_DNS");
  TranslateControl(this, 1075, "AUTO_IF");
  TranslateControl(this, 1125, "USE_TLS");
  TranslateControl(this, 1130, "LASTCERT");
  TranslateControl(this, 1202, "NEXTSERVER");

  const ServerSettings& s = Panel.settings;
  // The record has no separate flag for a secondary server: a Primary other than 0 is the flag.
  // Apply stores 0 there when the box is not checked.
  secondary_->setChecked(s.Primary != 0);
  primary_->setText(AddressText(s.Primary));
  auto_if_->setChecked(s.AutoIf != 0);
  auto_dns_->setChecked(s.AutoDNS != 0);
  use_tls_->setChecked(s.UseTLS != 0);
  for (int i = 0; i < 4; i++) {
    // The keyed texts are preferred because they can hold addresses that do not fit the record's
    // IPv4 slots. In both cases a name is shown only in a row that has an address.
    if (ForwardersByKey) {
      address_[i]->setText(QString::fromStdString(Forwarders.address[i]));
      if (!Forwarders.address[i].empty()) name_[i]->setText(QString::fromStdString(Forwarders.name[i]));
    } else if (i < s.DnsCount && s.DnsAddr[i] != 0) {
      address_[i]->setText(AddressText(s.DnsAddr[i]));
      name_[i]->setText(QString::fromUtf8(s.DnsName[i], static_cast<int>(strnlen(s.DnsName[i], sizeof s.DnsName[i]))));
    }
  }
  next_on_servfail_->setChecked(SettingsReadable && ReadKeyedSetting("NextOnServfail", 0) != 0);
  InstallAddressEdit(primary_);
  for (QLineEdit* edit : address_) InstallIpAddressEdit(edit);

  const bool editable = Editable();
  secondary_->setEnabled(editable);
  // Automatic servers can be several too: the box stays usable with them.
  next_on_servfail_->setEnabled(editable);
  auto_if_->setEnabled(editable);
  auto_dns_->setEnabled(editable);
  // The address field follows the Secondary box, here by the stored value and later, in
  // BoxClicked, by the box itself.
  primary_->setEnabled(editable && s.Primary != 0);
  // Servers typed by hand and TLS go together: with automatic configuration the rows and the TLS
  // box are both off.
  const bool rows_on = editable && s.AutoDNS == 0;
  use_tls_->setEnabled(rows_on);
  for (int i = 0; i < 4; i++) {
    address_[i]->setEnabled(rows_on);
    name_[i]->setEnabled(rows_on);
  }

  // These four boxes share one handler, though only two of them switch other controls. The
  // SERVFAIL box affects no other control and therefore just marks the page.
  for (QCheckBox* box : {secondary_, auto_if_, auto_dns_, use_tls_})
    connect(box, &QCheckBox::clicked, this, &ServerPage::BoxClicked);
  connect(next_on_servfail_, &QCheckBox::clicked, this, &ServerPage::MarkChanged);
  for (QLineEdit* edit :
       {primary_, address_[0], address_[1], address_[2], address_[3], name_[0], name_[1], name_[2], name_[3]})
    connect(edit, &QLineEdit::textChanged, this, &ServerPage::MarkChanged);
  // Looking at the certificate changes no setting, so the page is not marked.
  connect(last_cert, &QPushButton::clicked, this, [this] {
    CertificateDialog dialog(this);
    dialog.exec();
  });
}

// Brings the dependent controls in line with the boxes. Editable need not be asked again, since
// the boxes are disabled when the page may not be edited and then send no clicks.
void ServerPage::BoxClicked() {
  primary_->setEnabled(secondary_->isChecked());
  const bool dialup = auto_dns_->isChecked();
  // Disabling alone would not be enough: Apply reads the box whether it is enabled or not, so it
  // has to be unchecked as well.
  if (dialup) use_tls_->setChecked(false);
  use_tls_->setEnabled(!dialup);
  for (int i = 0; i < 4; i++) {
    if (dialup) {
      // The typed servers are dropped for the same reason. Unchecking the automatic box afterwards
      // enables the rows again but leaves them empty.
      address_[i]->clear();
      name_[i]->clear();
    }
    address_[i]->setEnabled(!dialup);
    name_[i]->setEnabled(!dialup);
  }
  MarkChanged();
}

void ServerPage::Apply() {
  ServerSettings& s = Panel.settings;
  // The box decides, so an address left in the disabled field is not stored once the box is
  // unchecked.
  s.Primary = secondary_->isChecked() ? FieldAddress(primary_) : 0;
  s.AutoIf = auto_if_->isChecked() ? 1 : 0;
  s.UseTLS = use_tls_->isChecked() ? 1 : 0;
  s.AutoDNS = auto_dns_->isChecked() ? 1 : 0;
  // Rows keep their places: field n is "DNSn" and slot n-1. The record
  // holds IPv4 only, so every address goes by key as text first.
  ForwarderFields fields;
  for (int i = 0; i < 4; i++) {
    fields.address[i] = address_[i]->text().trimmed().toStdString();
    // The input field limits the number of characters, but the UTF-8 text can be longer than that
    // when it has letters outside ASCII, so it is cut once more.
    fields.name[i] = CutText(name_[i]->text().toStdString(), 255);
  }
  WriteForwarderAddresses(fields);
  // This also updates the shared copy, so a page applied after this one sends the same servers.
  PutForwarderSlots(fields, &s);
  WriteKeyedSetting("NextOnServfail", next_on_servfail_->isChecked() ? 1 : 0, 0);
  SendSettings();
}

// ---------------------------------------------------------------- Cache

CachePage::CachePage(QWidget* parent) : PreferencesPage(parent) {
  setObjectName("109");
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  // One table entry per input line. It holds the address of the member that receives the new
  // field, so the loop below both builds the form and sets the members; none of the six may be
  // used before it has run.
  struct Row {
    int label;
    const char* text;
    int edit;
    QLineEdit** field;
  };
  const Row rows[] = {
      {1083, "Minimum TTL at Server (s):", 1054, &server_ttl_},
      {1084, "Maximum TTL for Clients (s):", 1053, &client_ttl_},
      {1085, "Maximum number of entries in cache:", 1056, &entries_},
      {1140, "Maximum number of A entries per name", 1138, &cache_a_},
      {1141, "Maximum number of AAAA entries per name", 1139, &cache_aaaa_},
      {1204, "Answer from expired entries when no server answers, for up to (s):", 1203, &serve_stale_},
  };
  int r = 0;
  // The fields take 10 characters, just enough for 4294967295, the largest 32-bit value.
  for (const Row& row : rows) {
    grid->addWidget(Label(this, row.label, row.text), r, 0);
    *row.field = Edit(this, row.edit);
    (*row.field)->setMaxLength(10);
    grid->addWidget(*row.field, r, 1);
    r++;
  }
  layout->addLayout(grid);
  cache_addresses_ = CheckBox(this, 1201, "Answer addresses from the cache");
  layout->addWidget(cache_addresses_);
  dump_ = CheckBox(this, 1052, "Save cache on exit");
  layout->addWidget(dump_);
  auto* clear = Named(new QPushButton("Clear Cache", this), 1055);
  layout->addWidget(clear, 0, Qt::AlignLeft);
  layout->addStretch(1);

  TranslateControl(this, 1083, "SERVERTTL");
  TranslateControl(this, 1084, "CLIENTTTL");
  TranslateControl(this, 1085, "CACHEMAX");
  TranslateControl(this, 1140, "CACHEA");
  TranslateControl(this, 1141, "CACHEAAAA");
  TranslateControl(this, 1204, "STALE");
  TranslateControl(this, 1201, "CACHEADDR");
  TranslateControl(this, 1052, "CACHEDUMP");
  TranslateControl(this, 1055, "CACHECLEAR");

  const ServerSettings& s = Panel.settings;
  // The record's fields are signed but are meant to be shown unsigned: a stored -1 appears as
  // 4294967295, and ReadNumberField casts it back.
  auto number = [](int32_t value) { return QString::number(static_cast<uint32_t>(value)); };
  // Apply stores 0 for an empty field, so 0 is shown as empty.
  if (s.ServerTTL != 0) server_ttl_->setText(number(s.ServerTTL));
  // For this field the value behind an empty text is 0xFFFFFFFF, while 0 is a number of its own
  // and is shown.
  if (static_cast<uint32_t>(s.ClientTTL) != 0xFFFFFFFFu) client_ttl_->setText(number(s.ClientTTL));
  entries_->setText(number(s.CacheEntries));
  cache_a_->setText(number(s.CacheA));
  cache_aaaa_->setText(number(s.CacheAAAA));
  // The server reads a negative time as off, and off shows empty as
  // ServerTTL 0 does.
  serve_stale_seconds_ = SettingsReadable ? std::max(ReadKeyedSetting("ServeStale", 0), 0) : 0;
  if (serve_stale_seconds_ != 0) serve_stale_->setText(number(serve_stale_seconds_));
  cache_addresses_->setChecked(SettingsReadable && ReadKeyedSetting("CacheAddresses", 0) != 0);
  dump_->setChecked(s.CacheDump != 0);

  const bool editable = Editable();
  // The element type is spelled out because the list mixes line edits, check boxes and a button,
  // and no common type can be deduced from them.
  for (QWidget* w : std::initializer_list<QWidget*>{server_ttl_, client_ttl_, entries_, cache_a_, cache_aaaa_,
                                                    serve_stale_, cache_addresses_, dump_, clear})
    w->setEnabled(editable);

  for (QLineEdit* edit : {server_ttl_, client_ttl_, entries_, cache_a_, cache_aaaa_, serve_stale_})
    connect(edit, &QLineEdit::textChanged, this, &CachePage::MarkChanged);
  for (QCheckBox* box : {cache_addresses_, dump_}) connect(box, &QCheckBox::clicked, this, &CachePage::MarkChanged);
  connect(clear, &QPushButton::clicked, this, &CachePage::ClearCache);
}

// Works at once, without waiting for Apply, and does not mark the page as changed. View mode 1 is
// the cache view, the one whose rows have just lost their entries, so only then is the main list
// refilled.
void CachePage::ClearCache() {
  if (SendCommand(kCmdClearCache, 0, nullptr) < 0) ShowControlError();
  if (Panel.view_mode == 1) PostListRefill();
}

void CachePage::Apply() {
  ServerSettings& s = Panel.settings;
  ReadNumberField(server_ttl_, &s.ServerTTL, 0);
  ReadNumberField(client_ttl_, &s.ClientTTL, 0xFFFFFFFFu);
  // An emptied field goes back to its default, 2048 entries here and 32 for each of the two
  // address limits. A text that does not start with a number leaves the value of the shared copy.
  ReadNumberField(entries_, &s.CacheEntries, 2048);
  ReadNumberField(cache_a_, &s.CacheA, 32);
  ReadNumberField(cache_aaaa_, &s.CacheAAAA, 32);
  s.CacheDump = dump_->isChecked() ? 1 : 0;
  // Read as the server reads the file (32 bits, so digits beyond 2^31
  // turn negative); what it would take as off is stored as no value.
  ReadNumberField(serve_stale_, &serve_stale_seconds_, 0);
  // An input of 3000000000 arrives as -1294967296 and becomes 0 here, which WriteKeyedSetting then
  // stores as no value.
  serve_stale_seconds_ = std::max(serve_stale_seconds_, 0);
  WriteKeyedSetting("ServeStale", serve_stale_seconds_, 0);
  WriteKeyedSetting("CacheAddresses", cache_addresses_->isChecked() ? 1 : 0, 0);
  SendSettings();
}

// ---------------------------------------------------------------- Others

OthersPage::OthersPage(QWidget* parent) : PreferencesPage(parent) {
  setObjectName("115");
  auto* layout = new QVBoxLayout(this);
  routing_ = CheckBox(this, 1121, "Control default Gateway");
  no_route_ = CheckBox(this, 1122, "Start without default Gateway");
  layout->addWidget(routing_);
  layout->addWidget(no_route_);
  auto* row = new QHBoxLayout;
  row->addWidget(Label(this, 1118, "Default Gateway:"));
  gateway_ = Edit(this, 1119);
  row->addWidget(gateway_);
  layout->addLayout(row);
  layout->addStretch(1);

  TranslateControl(this, 1121, "ROUTING");
  TranslateControl(this, 1122, "NOROUTE");
  TranslateControl(this, 1118, "GATEWAY");

  const ServerSettings& s = Panel.settings;
  routing_->setChecked(s.Routing != 0);
  no_route_->setChecked(s.NoRoute != 0);
  gateway_->setText(AddressText(s.Gateway));
  InstallAddressEdit(gateway_);
  // This box depends on the user's rights alone; the other two controls also depend on it and are
  // left to UpdateEnabling.
  routing_->setEnabled(Editable());
  UpdateEnabling();

  connect(routing_, &QCheckBox::clicked, this, [this] {
    UpdateEnabling();
    MarkChanged();
  });
  connect(no_route_, &QCheckBox::clicked, this, &OthersPage::MarkChanged);
  connect(gateway_, &QLineEdit::textChanged, this, &OthersPage::MarkChanged);
}

// Run at the start and after each click on the routing box. The disabled controls keep their
// contents, and Apply stores them, so the gateway is not lost when routing is switched off.
void OthersPage::UpdateEnabling() {
  const bool on = Editable() && routing_->isChecked();
  no_route_->setEnabled(on);
  gateway_->setEnabled(on);
}

void OthersPage::Apply() {
  ServerSettings& s = Panel.settings;
  s.Routing = routing_->isChecked() ? 1 : 0;
  s.NoRoute = no_route_->isChecked() ? 1 : 0;
  // An empty or invalid text is stored as 0, which the page shows as an empty field the next time
  // it opens.
  s.Gateway = FieldAddress(gateway_);
  SendSettings();
}

// ---------------------------------------------------------------- Language

LanguagePage::LanguagePage(QWidget* parent) : PreferencesPage(parent) {
  setObjectName("110");
  const std::vector<LanguageRow> rows = LanguageRows();

  auto* layout = new QGridLayout(this);
  layout->addWidget(Label(this, 1076, "Current Language:"), 0, 0);
  auto* current = Edit(this, 1061);
  current->setReadOnly(true);
  layout->addWidget(current, 0, 1);
  layout->addWidget(Label(this, 1077, "Available Languages:"), 1, 0, 1, 2);
  list_ = Named(new QTreeWidget(this), 1005);
  list_->setAccessibleName("List1");
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setAllColumnsShowFocus(true);
  list_->header()->setStretchLastSection(false);
  list_->setHeaderLabels({LoadQText(28, "MODULE", 31), LoadQText(27, "LANGUAGE", 31), LoadQText(8, "VERSION", 31)});
  layout->addWidget(list_, 2, 0, 1, 2);
  layout->setRowStretch(2, 1);
  layout->addWidget(Label(this, 1078, "Translation by:"), 3, 0);
  author_ = Edit(this, 1067);
  author_->setReadOnly(true);
  layout->addWidget(author_, 3, 1);

  TranslateControl(this, 1076, "LANGUAGE");
  TranslateControl(this, 1077, "AVAILABLE");
  TranslateControl(this, 1078, "TRANSLATION");

  // The current file's name as its row shows it (converted from its code page).
  QString name = "English";
  // Without a language file the panel uses its built-in texts, and the name stays "English".
  if (!Language.file.empty()) {
    const size_t slash = Language.file.rfind('/');
    // The rows are compared by bare file name, so the folder is taken off first; a path without a
    // slash is used as it is.
    const std::string base = slash == std::string::npos ? Language.file : Language.file.substr(slash + 1);
    // The name from the loaded text is the fallback for a file that none of the rows matches.
    std::string language = ProfileValue(Language.text, "Common", "LANGUAGE", 31);
    for (const LanguageRow& row : rows)
      if (strcasecmp(row.module.c_str(), base.c_str()) == 0) language = row.language;
    if (!language.empty()) name = QString::fromStdString(language);
  }
  current->setText(name);

  for (const LanguageRow& row : rows)
    new QTreeWidgetItem(list_, QStringList{QString::fromStdString(row.module), QString::fromStdString(row.language),
                                           QString::fromStdString(row.version)});

  // Connected after the rows are in, so filling the list does not mark the page. Selecting a row
  // counts as a change even if it is the current language; an empty selection leaves the author
  // field as it was.
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return;
    // Column 0 holds the module's file name, which is the key both for the author here and for the
    // choice in Apply.
    author_->setText(QString::fromStdString(LanguageAuthor(selected.first()->text(0).toStdString())));
    MarkChanged();
  });
}

void LanguagePage::resizeEvent(QResizeEvent* event) {
  // The base class handles the event first; then the columns are fitted to the new width.
  PreferencesPage::resizeEvent(event);
  SizeColumns();
}

void LanguagePage::SizeColumns() {
  // Taken from the outer width less both frame edges and a scroll bar, whether or not one is
  // showing, so the columns do not jump when it appears.
  const int width = list_->width() - 2 * list_->frameWidth() - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  list_->setColumnWidth(0, width * 36 / 100);
  list_->setColumnWidth(1, width * 44 / 100);
  list_->setColumnWidth(2, width * 25 / 100);
}

// The module's name is all that is handed on; this page neither edits the settings record nor
// sends it. Without a selected row the current language stays.
void LanguagePage::Apply() {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return;
  ChooseLanguage(CutText(selected.first()->text(0).toStdString(), 63));
}

// ---------------------------------------------------------------- Sheet

PreferencesSheet::PreferencesSheet(QWidget* parent) : QDialog(parent) {
  setWindowTitle(LoadQText(16, "PREFERENCES", 31));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  // General first: it reads the settings the other pages show.
  general_ = new GeneralPage(tabs_);
  server_ = new ServerPage(tabs_);
  cache_ = new CachePage(tabs_);
  others_ = new OthersPage(tabs_);
  language_ = new LanguagePage(tabs_);
  struct Tab {
    PreferencesPage* page;
    const char* key;
    const char* caption;
  };
  for (const Tab& tab :
       {Tab{general_, "General", "General"}, Tab{server_, "Server", "Server"}, Tab{cache_, "Cache", "Cache"},
        Tab{others_, "Others", "Others"}, Tab{language_, "Language", "Language"}}) {
    // A caption missing from the language file comes back empty, and the built-in English one is
    // used instead.
    const std::string title = LoadText(0, tab.key, 31);
    tabs_->addTab(tab.page, QString::fromStdString(title.empty() ? tab.caption : title));
  }
  tabs_->setCurrentIndex(0);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("2");
  apply_ = buttons->button(QDialogButtonBox::Apply);
  apply_->setObjectName("12321");
  // Stays off until one of the pages emits Changed, and goes off again after each OnApply.
  apply_->setEnabled(false);
  layout->addWidget(buttons);
  connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &PreferencesSheet::OnOk);
  connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, &PreferencesSheet::OnApply);
  for (PreferencesPage* page : std::initializer_list<PreferencesPage*>{general_, server_, cache_, others_, language_})
    connect(page, &PreferencesPage::Changed, apply_, [this] { apply_->setEnabled(true); });
}

// Each changed page sends the record itself. As the pages share Panel.settings, a later one
// carries the edits of those before it: with General and Cache changed the record goes out twice,
// the second time with both sets of edits.
void PreferencesSheet::OnApply() {
  for (PreferencesPage* page : std::initializer_list<PreferencesPage*>{general_, server_, cache_, others_, language_}) {
    if (!page->changed()) continue;
    page->ClearChanged();
    page->Apply();
  }
  apply_->setEnabled(false);
}

void PreferencesSheet::OnOk() {
  // Pages already applied have their flag cleared and are skipped, so OK right after Apply sends
  // nothing and just closes the sheet.
  OnApply();
  accept();
}

// ---------------------------------------------------------------- Certificate

std::string BreakCertificateName(std::string text) {
  // Only the first occurrence of each part is broken, by putting a line feed in place of its
  // comma. The space after the comma stays: "C=XX, O=Example, CN=host" becomes three lines, the
  // second and third beginning with a space.
  for (const char* part : {", O=", ", OU=", ", CN="}) {
    const size_t at = text.find(part);
    if (at != std::string::npos) text[at] = '\n';
  }
  return text;
}

CertificateDialog::CertificateDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("116");
  setWindowTitle(kBuiltinTitle);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label(this, 1131, "Last Server Certificate received"));
  auto* grid = new QGridLayout;
  grid->addWidget(Label(this, 1132, "Issued to:"), 0, 0, Qt::AlignTop);
  grid->addWidget(Label(this, 1133, "Issued by:"), 1, 0, Qt::AlignTop);
  // Index 0 is the name the certificate was issued to and index 1 the issuer, matching the two
  // labels above. When a read fails the name stays empty and the field is still added.
  for (uint32_t index = 0; index < 2; index++) {
    char buffer[kControlMessageSize] = {};
    std::string name;
    if (QueryServer(kCmdReadCertName, index, nullptr, 0, buffer) == 1)
      name.assign(buffer, strnlen(buffer, sizeof buffer - 8));
    auto* field = Label(this, 1134 + static_cast<int>(index), "");
    // The name comes out of a certificate. With the label's automatic format detection, markup in
    // it would be rendered instead of shown as it is.
    field->setTextFormat(Qt::PlainText);
    field->setWordWrap(true);
    field->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The leading space lines the first row up with the later ones, which keep the space that
    // followed their comma.
    field->setText(QString::fromStdString(BreakCertificateName(" " + name)));
    grid->addWidget(field, static_cast<int>(index), 1);
  }
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);
  layout->addStretch(1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);

  TranslateControl(this, 1131, "CERT_RCVD");
  TranslateControl(this, 1132, "CERT_TO");
  TranslateControl(this, 1133, "CERT_BY");
}

// Returns when the sheet is closed. The pages are destroyed with it, while applied values live on
// in Panel.settings.
bool OpenPreferences(QWidget* parent) {
  PreferencesSheet sheet(parent);
  sheet.exec();
  return true;
}
