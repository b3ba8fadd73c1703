// The dialogs that edit the server's data: the local domain's SOA values
// (103), one record of the local database (105) and one entry of the
// domain block list (114). Each is a plain QDialog so that tests can build
// one without running it and drive its controls.
#pragma once
#include <QDialog>
#include <cstdint>
#include <string>

#include "common/zone_header.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The panel's copy of the local zone's header. Both dialogs read it from
// the server when they open; a failed read leaves the previous copy.
extern ZoneHeader PanelZone;

// A name ending with a dot is absolute and loses the dot; any other is
// relative to the domain: empty gives the domain itself, else ".domain" is
// appended. False when the domain is empty or the result would reach 256
// characters.
[[nodiscard]] bool QualifyName(const std::string& name, const std::string& domain, std::string* result);

// The "loaded:" line: the transfer time for a secondary that has one, else
// the time the zone file was loaded, in the user's LC_TIME format.
std::string LoadedLine(const ZoneHeader& header, bool secondary);

class LocalDomainDialog : public QDialog {
 public:
  explicit LocalDomainDialog(QWidget* parent = nullptr);
  void OnOk();
  void OnRefresh();

 private:
  QLineEdit* Edit(int id) const;
  QString nodomain_, nomail_;
};

class AddEntryDialog : public QDialog {
 public:
  explicit AddEntryDialog(QWidget* parent = nullptr);
  void OnOk();
  void ApplyType(int entry);

 private:
  void FillFromRecord();
  QComboBox* type_;
  QLineEdit* name_;
  QLineEdit* address_;  // 1006
  QLineEdit* value_;    // 1003
  QLineEdit* more_;     // 1009
  QLabel* name_label_;
  QLabel* value_label_;
  QLabel* more_label_;
  std::string exist_;
  uint64_t modify_handle_ = 0;
};

class BlockDomainDialog : public QDialog {
 public:
  explicit BlockDomainDialog(QWidget* parent = nullptr);
  void OnOk();

 private:
  QLineEdit* name_;
  std::string exist_;
  std::string opened_on_;  // the row's name, empty for a new entry
  bool from_block_list_ = false;
};
