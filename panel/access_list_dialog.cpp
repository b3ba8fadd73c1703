/*
 * Builds the Security dialog, fills its list from the server and turns the edited list back into
 * numbered settings. The constructor reads the settings record and walks the access entries into
 * tree rows; from then on the rows hold the data, and the fields and boxes below are only an
 * editor for the topmost selected row. Field changes reach a row through the text handlers, while
 * filling_ marks changes the dialog makes itself. OnOk sends the settings record, plans the
 * numbered writes and deletes from the rows, and asks for a reload last. The count of entries
 * written outlives the dialog, so that a later OK can delete what an earlier one left over.
 */
#include "panel/access_list_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/address.h"
#include "common/control_message.h"
#include "panel/dialogs.h"
#include "panel/forwarder_fields.h"
#include "panel/ip_text.h"
#include "panel/language.h"
#include "panel/panel_state.h"
#include "panel/panel_window.h"
#include "panel/control_client.h"

namespace {

// One less than the text buffer size, which leaves room for the terminating NUL; both address
// fields take it as their maximum length.
constexpr int kAddressLimit = kIPv6TextSize - 1;
// The server keeps at most a few hundred entries; a walk longer than this
// is a broken reply, not a list.
constexpr int kWalkLimit = 4096;

// Kept outside the dialog because OpenSecurity builds a new one at each opening, and the next plan
// still needs the earlier count.
int EntriesWritten = 0;

// A row of the list with a green plus: insert a row.
QIcon InsertIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(QColor(90, 90, 90));
  p.setBrush(Qt::white);
  p.drawRect(1, 6, 10, 4);
  // Without a pen a rectangle fills exactly its width and height; an outline would make the bars
  // of the plus a pixel thicker.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 150, 50));
  p.drawRect(11, 3, 2, 10);
  p.drawRect(7, 7, 10, 2);
  return QIcon(pixmap);
}

// A red cross: delete the selected rows.
QIcon DeleteIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(200, 30, 30), 2.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
  p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
  return QIcon(pixmap);
}

// One command 49 on the "Access" section; no value deletes. Refusals are
// silent: the next opening shows what the server kept.
void WriteAccessSetting(const std::string& key, const char* value) { WriteServerSetting("Access", key.c_str(), value); }

}  // namespace

// Q and Z bring their own trailing blank, so queries alone gives "Q " and all three give "Q Z U".
// With no right set the text is empty, and PlanAccessWrite takes that as a row to drop.
std::string AccessRightsText(bool queries, bool transfers, bool updates) {
  std::string text;
  if (queries) text += "Q ";
  if (transfers) text += "Z ";
  if (updates) text += "U";
  return text;
}

std::string AccessValueText(const AccessRowText& row) {
  std::string value = row.rights + "," + row.first;
  if (!row.last.empty()) value += "-" + row.last;
  return value;
}

int AccessAddressFamily(const std::string& text) {
  IpAddress address;
  if (!ParseWholeIpText(text, &address)) return 0;
  return IsIPv4(address) ? 4 : 6;
}

// Numbers the kept entries without gaps from 0, then lists the surplus keys. With three rows, one
// of them without rights, no keyed values and 5 written before, it writes "0" and "1", deletes
// "2", "3" and "4", then "5" as the end, and reports 2. With four kept rows and 2 written before,
// the only delete is "4".
AccessWritePlan PlanAccessWrite(const std::vector<AccessRowText>& rows, int previous_written,
                                const std::vector<std::string>& keyed) {
  AccessWritePlan plan;
  int n = 0;
  for (const AccessRowText& row : rows) {
    // A skipped row uses up no number: a gap in the keys would end the list early for a reader
    // that stops at the first missing key, as OnOk does.
    if (row.rights.empty()) continue;
    plan.writes.emplace_back(std::to_string(n), AccessValueText(row));
    n++;
  }
  // Entries naming a key are not among the rows: kept as they stand.
  for (const std::string& value : keyed) plan.writes.emplace_back(std::to_string(n++), value);
  for (int key = n; key < previous_written; key++) plan.deletes.push_back(std::to_string(key));
  // The key right behind the list ends it for the server, whatever an
  // earlier run or a hand edit left there.
  plan.deletes.push_back(std::to_string(n > previous_written ? n : previous_written));
  // Includes the keyed entries, since they take up numbers too and must be counted when a later,
  // shorter list is cleaned up.
  plan.written = n;
  return plan;
}

int AccessEntriesWritten() { return EntriesWritten; }
void SetAccessEntriesWritten(int count) { EntriesWritten = count; }

AccessListDialog::AccessListDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("111");
  setWindowTitle("Security");
  auto* layout = new QVBoxLayout(this);

  auto* info = new QLabel(
      "For enhanced security Queries, Zone transfers and Updates can be restricted to trusted IP "
      "addresses only.",
      this);
  info->setObjectName("1081");
  info->setWordWrap(true);
  layout->addWidget(info);

  enable_ = new QCheckBox("Enable  Access control", this);
  enable_->setObjectName("1031");
  layout->addWidget(enable_);

  auto* middle = new QHBoxLayout;
  list_ = new QTreeWidget(this);
  list_->setObjectName("1032");
  list_->setColumnCount(3);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionsMovable(false);
  list_->installEventFilter(this);
  middle->addWidget(list_, 1);
  auto* buttons = new QVBoxLayout;
  insert_ = new QPushButton(this);
  insert_->setObjectName("1028");
  insert_->setIcon(InsertIcon());
  // Keeps Enter on the OK button even while this button has the focus; otherwise the key would
  // insert a row.
  insert_->setAutoDefault(false);
  delete_ = new QPushButton(this);
  delete_->setObjectName("1029");
  delete_->setIcon(DeleteIcon());
  delete_->setAutoDefault(false);
  buttons->addWidget(insert_);
  buttons->addWidget(delete_);
  buttons->addStretch(1);
  middle->addLayout(buttons);
  layout->addLayout(middle, 1);

  auto* rights = new QHBoxLayout;
  queries_ = new QCheckBox("Queries", this);
  queries_->setObjectName("1033");
  transfers_ = new QCheckBox("Zone Transfer", this);
  transfers_->setObjectName("1057");
  updates_ = new QCheckBox("Updates", this);
  updates_->setObjectName("1034");
  rights->addWidget(queries_);
  rights->addWidget(transfers_);
  rights->addWidget(updates_);
  rights->addStretch(1);
  layout->addLayout(rights);

  auto* range = new QHBoxLayout;
  auto* range_label = new QLabel("Host Range:", this);
  range_label->setObjectName("1080");
  first_ = new QLineEdit(this);
  first_->setObjectName("1038");
  first_->setMaxLength(kAddressLimit);
  last_ = new QLineEdit(this);
  last_->setObjectName("1039");
  last_->setMaxLength(kAddressLimit);
  range->addWidget(range_label);
  range->addWidget(first_, 1);
  range->addWidget(new QLabel("-", this));
  range->addWidget(last_, 1);
  layout->addLayout(range);
  family_note_ = new QLabel("Both ends of a range must be IPv4 addresses, or both IPv6.", this);
  family_note_->setObjectName("1082");
  family_note_->setWordWrap(true);
  family_note_->hide();
  layout->addWidget(family_note_);

  auto* closing = new QHBoxLayout;
  ok_ = new QPushButton("OK", this);
  ok_->setObjectName("1");
  ok_->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("2");
  cancel->setAutoDefault(false);
  closing->addStretch(1);
  closing->addWidget(ok_);
  closing->addWidget(cancel);
  layout->addLayout(closing);

  // Each nonzero number here is also the object name given to a widget above, so keep the two in
  // step.
  TranslateControl(this, 0, "SECURITY");
  TranslateControl(this, 1081, "SECURITYINFO");
  TranslateControl(this, 1031, "ACCESS");
  TranslateControl(this, 1033, "READ");
  TranslateControl(this, 1057, "TRANSFER");
  TranslateControl(this, 1034, "WRITE");
  TranslateControl(this, 1080, "HOSTRANGE");
  TranslateControl(this, 1082, "RANGEFAMILY");
  TranslateControl(this, 2, "CANCEL");
  TranslateControl(this, 1, "OK");
  list_->setHeaderLabels({LoadQText(21, "ACCESS", 31), LoadQText(22, "RANGE", 31), QString()});

  connect(ok_, &QPushButton::clicked, this, &AccessListDialog::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(insert_, &QPushButton::clicked, this, &AccessListDialog::OnInsert);
  connect(delete_, &QPushButton::clicked, this, &AccessListDialog::OnDelete);
  connect(enable_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  // The signal is clicked, not toggled, because ShowRow and OnInsert set these boxes from code and
  // that must not write rights back into a row.
  for (QCheckBox* box : {queries_, transfers_, updates_})
    connect(box, &QCheckBox::clicked, this, [this] { OnRightClicked(); });
  // Clicking a row that is already selected changes no selection, but still puts the row's kept
  // values back over half-typed text.
  connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* row) { ShowRow(row); });
  // Keys move the selection as well as clicks; the fields follow it so a
  // box click never mixes another row's rights into this one.
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    // When nothing is selected the fields keep their contents; typing then changes no row, as the
    // handlers find none.
    if (QTreeWidgetItem* row = SelectedRow()) ShowRow(row);
  });
  connect(first_, &QLineEdit::textChanged, this, &AccessListDialog::OnFirstChanged);
  connect(last_, &QLineEdit::textChanged, this, &AccessListDialog::OnLastChanged);

  // The reply may carry up to a whole payload, more than ServerSettings.
  alignas(8) uint8_t reply[kControlMessageSize];
  int status = QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), reply);
  if (status < 0) ShowControlError();
  // Any status but 1 leaves the dialog disabled, so OK can't send back a settings record that was
  // not read here.
  readable_ = status == 1;
  if (readable_) {
    memcpy(&Panel.settings, reply, sizeof(ServerSettings));
    FillList();
    enable_->setChecked(Panel.settings.AccessControl != 0);
  }
  // Needed even after setChecked: the toggled signal fires only on a change, so a box that stays
  // unchecked would leave the controls in their initial enabled state.
  UpdateEnabling();
}

// Walks the list one entry per query. The first query carries no cursor, each later one the 8-byte
// cursor from the reply before. A status other than 1, a zero cursor or the walk limit ends it.
void AccessListDialog::FillList() {
  alignas(8) uint8_t reply[kAccessIPv6ReplySize];
  uint64_t cursor = 0;
  for (int i = 0; i < kWalkLimit; i++) {
    int r = i == 0 ? QueryServer(kCmdWalkAccess, 0, nullptr, kAccessEntrySize, reply, sizeof reply)
                   : QueryServer(kCmdWalkAccess, 8, &cursor, kAccessEntrySize, reply, sizeof reply);
    if (r != 1) break;
    // The size word tells an IPv6 entry (its texts behind the record) from
    // an IPv4 one.
    const size_t size = std::min<size_t>(ControlBuffer().Size, sizeof reply);
    AccessRowText text;
    // An entry that cannot be read is left out; the walk goes on behind it.
    if (ReadAccessReply(reply, size, &cursor, &text))
      new QTreeWidgetItem(list_,
                          QStringList{QString::fromLatin1(text.rights.c_str()), QString::fromLatin1(text.first.c_str()),
                                      QString::fromLatin1(text.last.c_str())});
    // ReadAccessReply zeroes the cursor before checking the size, so a reply too short to hold an
    // entry ends the walk here as well.
    if (cursor == 0) break;
  }
}

// Two levels: the switch and OK need an administrator and settings that were read, while the list
// and its editors also need the switch on. OK stays enabled with the switch off so that turning
// access control off can be saved.
void AccessListDialog::UpdateEnabling() {
  const bool admin = Panel.is_administrator && readable_;
  const bool editing = admin && enable_->isChecked();
  enable_->setEnabled(admin);
  for (QWidget* w :
       std::initializer_list<QWidget*>{list_, first_, last_, queries_, transfers_, updates_, insert_, delete_})
    w->setEnabled(editing);
  ok_->setEnabled(admin);
}

// Takes the topmost selected row, not the current one. With several rows selected, typing and box
// clicks change that row alone.
QTreeWidgetItem* AccessListDialog::SelectedRow() const {
  for (int i = 0; i < list_->topLevelItemCount(); i++)
    if (list_->topLevelItem(i)->isSelected()) return list_->topLevelItem(i);
  return nullptr;
}

void AccessListDialog::ShowRow(QTreeWidgetItem* row) {
  if (row == nullptr) return;
  family_note_->hide();
  // Setting a field emits textChanged. Without the flag, filling the first address while the last
  // field still shows the previous row's address would copy that address into this row.
  filling_ = true;
  first_->setText(row->text(1));
  last_->setText(row->text(2));
  const QString rights = row->text(0);
  queries_->setChecked(rights.contains('Q'));
  transfers_->setChecked(rights.contains('Z'));
  updates_->setChecked(rights.contains('U'));
  filling_ = false;
}

void AccessListDialog::OnInsert() {
  QTreeWidgetItem* selected = SelectedRow();
  // Taken before the selection is cleared: the new row goes above the topmost selected one, or at
  // the end when none is selected.
  const int at = selected ? list_->indexOfTopLevelItem(selected) : list_->topLevelItemCount();
  list_->clearSelection();
  family_note_->hide();
  auto* row = new QTreeWidgetItem(QStringList{"Q ", "*", QString()});
  list_->insertTopLevelItem(at, row);
  filling_ = true;
  first_->setText("*");
  last_->clear();
  queries_->setChecked(true);
  transfers_->setChecked(false);
  updates_->setChecked(false);
  filling_ = false;
  list_->setCurrentItem(row);
  row->setSelected(true);
}

void AccessListDialog::OnDelete() {
  const QList<QTreeWidgetItem*> rows = list_->selectedItems();
  // Deleting an item also takes it out of the tree; the loop runs over a list copied beforehand,
  // so the shrinking selection doesn't disturb it.
  for (QTreeWidgetItem* row : rows) delete row;
  if (list_->topLevelItemCount() > 0) {
    list_->setCurrentItem(list_->topLevelItem(0));
    list_->topLevelItem(0)->setSelected(true);
    ShowRow(list_->topLevelItem(0));
  }
}

// Unticking all three boxes leaves the row in the list with empty rights, and OK then leaves it
// out of what is written. The focus returns to the list so that the arrow keys go on moving
// between rows.
void AccessListDialog::OnRightClicked() {
  if (QTreeWidgetItem* row = SelectedRow())
    row->setText(0, QString::fromStdString(
                        AccessRightsText(queries_->isChecked(), transfers_->isChecked(), updates_->isChecked())));
  list_->setFocus();
}

bool AccessListDialog::RefuseMixedRange(int family, const QLineEdit* other_field, const QString& other_kept) {
  int other = AccessAddressFamily(other_field->text().toStdString());
  if (other == 0) other = AccessAddressFamily(other_kept.toStdString());
  const bool mixed = other != 0 && other != family;
  family_note_->setVisible(mixed);
  return mixed;
}

// Only a whole address reaches the row. While "10.0.0." is being typed the row keeps its former
// value, so half an address is never saved.
void AccessListDialog::OnFirstChanged(const QString& text) {
  QTreeWidgetItem* row = SelectedRow();
  if (filling_ || row == nullptr) return;
  if (!text.isEmpty()) {
    const int family = AccessAddressFamily(text.toStdString());
    if (family == 0 || RefuseMixedRange(family, last_, row->text(2))) return;
    row->setText(1, text);
    // A last address refused beside the old first one fits this one.
    if (AccessAddressFamily(last_->text().toStdString()) != 0) row->setText(2, last_->text());
    return;
  }
  family_note_->hide();
  // An empty first field means any host only when there is no last address; otherwise the row's
  // first end stays blank.
  row->setText(1, last_->text().isEmpty() ? QStringLiteral("*") : QString());
}

// Partial text leaves the row alone, as for the first address, but clearing the field goes on to
// the common steps below, which remove the last address from the row.
void AccessListDialog::OnLastChanged(const QString& text) {
  QTreeWidgetItem* row = SelectedRow();
  if (filling_ || row == nullptr) return;
  if (!text.isEmpty()) {
    const int family = AccessAddressFamily(text.toStdString());
    if (family == 0 || RefuseMixedRange(family, first_, row->text(1))) return;
    // The first field may hold an address that was refused beside the old last one; it fits the
    // new one and is taken over now.
    if (AccessAddressFamily(first_->text().toStdString()) != 0) row->setText(1, first_->text());
  } else {
    family_note_->hide();
  }
  row->setText(2, text);
  if (first_->text().isEmpty()) {
    row->setText(1, text.isEmpty() ? QStringLiteral("*") : QString());
  } else if (!text.isEmpty() && first_->text() == "*") {
    // A range needs a real first address.
    row->setText(1, QString());
    // Clearing the field would otherwise re-enter OnFirstChanged in the middle of this update.
    filling_ = true;
    first_->clear();
    filling_ = false;
  }
}

std::vector<AccessRowText> AccessListDialog::Rows() const {
  std::vector<AccessRowText> rows;
  for (int i = 0; i < list_->topLevelItemCount(); i++) {
    const QTreeWidgetItem* row = list_->topLevelItem(i);
    rows.push_back({row->text(0).toStdString(), row->text(1).toStdString(), row->text(2).toStdString()});
  }
  return rows;
}

void AccessListDialog::OnOk() {
  // This is a public slot and can be called without the button, so the administrator and readable
  // conditions are checked again through its state.
  if (!ok_->isEnabled()) return;
  Panel.settings.AccessControl = enable_->isChecked() ? 1 : 0;
  // The record as read closes the external servers up and holds no IPv6
  // one: sent back as it is, the server would move them to other keys.
  ForwarderFields forwarders;
  SlotForwardersByKey(&Panel.settings, &forwarders);
  if (SendCommand(kCmdWriteSettings, sizeof(ServerSettings), &Panel.settings) < 0) ShowControlError();
  std::vector<std::string> stored;
  // Reads the stored values before anything is written, because the new rows may overwrite the
  // numbers under which keyed entries stand. It stops at the first key that is missing or empty.
  for (int key = 0; key < 4096; key++) {
    char text[2048];
    if (ReadServerSetting("Access", std::to_string(key).c_str(), text, sizeof text) != 1 || text[0] == '\0') break;
    stored.push_back(text);
  }
  // Keyed entries move behind the rows: one stored under "0" goes to "2" when two rows are
  // written.
  const AccessWritePlan plan = PlanAccessWrite(Rows(), AccessEntriesWritten(), KeyedAccessValues(stored));
  for (const auto& [key, value] : plan.writes) WriteAccessSetting(key, value.c_str());
  // The deletes start at the first number behind the writes, so they never remove an entry just
  // written.
  for (const std::string& key : plan.deletes) WriteAccessSetting(key, nullptr);
  SetAccessEntriesWritten(plan.written);
  // Sent after the last write and delete, so that the reload finds the finished list and not a
  // mixture of old and new keys.
  SendCommand(kCmdReloadAccess, 0, nullptr);
  accept();
}

// Only watches: the event is passed on to the base class, so the list still handles its own resize
// and show.
bool AccessListDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) SetColumnWidths();
  return QDialog::eventFilter(watched, event);
}

// Sets aside room for a scroll bar whether or not one is visible, so the columns don't shift when
// it appears. The divisions round down, so the columns never exceed the width: 333 gives 66, 133
// and 133.
void AccessListDialog::SetColumnWidths() {
  const int width = list_->width() - 2 * list_->frameWidth() -
                    list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_);
  if (width <= 0) return;
  list_->setColumnWidth(0, width * 20 / 100);
  list_->setColumnWidth(1, width * 40 / 100);
  list_->setColumnWidth(2, width * 40 / 100);
}

// Blocks until the dialog closes and returns true for OK and Cancel alike.
bool OpenSecurity(QWidget* parent) {
  AccessListDialog dialog(parent);
  dialog.exec();
  return true;
}
