// The log viewer (dialog 113): the server's log files in a drop-down and
// the chosen one as a table, one row per line with an icon for its kind.
// Everything is read through the control socket, so the files may live
// where only the server can read them.
#pragma once
#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "panel/log_requests.h"

class QComboBox;
class QLabel;
class QPushButton;
class QStatusBar;
class QTreeWidget;

// One line of a log file as the table shows it.
struct LogRow {
  int icon = 1;  // 0 query, 1 other line, 2 failure
  QString date, time, operation;
};

// A line as the server sent it, line feed included; none for lines too
// short to carry a time stamp and a text.
std::optional<LogRow> ParseLogLine(std::string_view line);

// The name of the log file the server writes at that moment: one per day
// (CreateLog 1) or one per month.
QString LogFileName(time_t when, bool daily);

// The three line icons: 0 query, 1 other line, 2 failure.
QIcon LogLineIcon(int kind);

class LogViewerDialog : public QDialog {
 public:
  explicit LogViewerDialog(QWidget* parent = nullptr);

  QTreeWidget* table() const { return table_; }
  QComboBox* files() const { return files_; }
  // Empties the table and shows that file of the server.
  void LoadFile(const QString& name);
  // The Print button: the print dialog, then the file of the drop-down.
  void OnPrint();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void SizeColumns();

  bool columns_sized_ = false;
  QIcon icons_[3];
  QTreeWidget* table_;
  QLabel* label_;
  QComboBox* files_;
  QPushButton* print_;
  QStatusBar* grip_;
};
