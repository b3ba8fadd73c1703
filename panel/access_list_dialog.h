// The Security dialog: the AccessControl switch and the server's access
// list, read with the walk command and written back as numbered "Access"
// settings.
#pragma once
#include <QDialog>
#include <string>
#include <utility>
#include <vector>

#include "panel/access_reply.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

std::string AccessRightsText(bool queries, bool transfers, bool updates);
// "rights,first-last", or "rights,first" without a last address.
std::string AccessValueText(const AccessRowText& row);
// 4 for a whole dotted IPv4 address, 6 for whole IPv6 text, 0 for anything
// else ("*", partial text). The two ends of a range have one family.
int AccessAddressFamily(const std::string& text);

// What OK sends: values for keys "0".."n-1" (rows with rights only), then
// the keys to delete, given how many the previous OK of this run wrote.
struct AccessWritePlan {
  std::vector<std::pair<std::string, std::string>> writes;  // key, value
  std::vector<std::string> deletes;                         // keys, in order
  int written = 0;                                          // n
};
AccessWritePlan PlanAccessWrite(const std::vector<AccessRowText>& rows, int previous_written,
                                const std::vector<std::string>& keyed = {});

// How many entries the previous OK of this process wrote (0 at start).
int AccessEntriesWritten();
void SetAccessEntriesWritten(int count);

class AccessListDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AccessListDialog(QWidget* parent = nullptr);

  // The rows as they stand, in list order.
  std::vector<AccessRowText> Rows() const;
  // Settings were read at set-up; otherwise everything is disabled.
  bool Readable() const { return readable_; }

 public slots:
  void OnOk();
  void OnInsert();
  void OnDelete();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FillList();
  void UpdateEnabling();
  void ShowRow(QTreeWidgetItem* row);
  QTreeWidgetItem* SelectedRow() const;
  void OnRightClicked();
  void OnFirstChanged(const QString& text);
  void OnLastChanged(const QString& text);
  void SetColumnWidths();
  // Whether the other end of the range, as typed or as the row keeps it,
  // is a whole address of another family; shows the note when it is.
  bool RefuseMixedRange(int family, const QLineEdit* other_field, const QString& other_kept);

  QCheckBox* enable_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* insert_ = nullptr;
  QPushButton* delete_ = nullptr;
  QCheckBox* queries_ = nullptr;
  QCheckBox* transfers_ = nullptr;
  QCheckBox* updates_ = nullptr;
  QLineEdit* first_ = nullptr;
  QLineEdit* last_ = nullptr;
  QLabel* family_note_ = nullptr;  // shown while a range of two families is refused
  QPushButton* ok_ = nullptr;
  bool readable_ = false;
  bool filling_ = false;  // fields set by the dialog itself, not typed
};
