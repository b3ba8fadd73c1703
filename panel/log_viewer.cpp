/*
 * Shows the server's log files in a modal dialog: a table of parsed lines, a drop-down of file
 * names and a print button. The constructor reads the settings first, because CreateLog decides
 * the name of today's file, then fills the drop-down, loads today's file and connects the signals
 * last. A later choice in the drop-down goes through LoadFile, which opens a stream on the server,
 * parses it line by line and closes it again. Printing takes its name from the drop-down and reads
 * the file anew.
 */
#include "panel/log_viewer.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstring>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "panel/dialogs.h"
#include "panel/language.h"
#include "panel/log_print.h"
#include "panel/panel_state.h"
#include "panel/panel_window.h"
#include "panel/control_client.h"

namespace {

// All measures are fractions of the size, so one drawing serves both icon sizes: the outline is 1
// pixel wide at 16 and 2 at 32.
void DrawLineIcon(QPainter& p, int kind, int size) {
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
  QFont font;
  font.setBold(true);
  font.setPixelSize(static_cast<int>(s * 0.7));
  p.setFont(font);
  switch (kind) {
    case 0:  // a question to the server
      p.setPen(QPen(QColor(20, 60, 140), s / 16));
      p.setBrush(QColor(40, 110, 220));
      p.drawEllipse(box);
      p.setPen(Qt::white);
      p.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
      break;
    case 2: {  // a failure
      p.setPen(QPen(QColor(120, 10, 10), s / 16));
      p.setBrush(QColor(210, 30, 30));
      p.drawEllipse(box);
      p.setPen(QPen(Qt::white, s / 8, Qt::SolidLine, Qt::RoundCap));
      const qreal a = s * 0.32, b = s * 0.68;
      p.drawLine(QPointF(a, a), QPointF(b, b));
      p.drawLine(QPointF(a, b), QPointF(b, a));
      break;
    }
    default: {  // any other line: a sheet with text
      const QRectF sheet(s * 0.18, s * 0.06, s * 0.64, s * 0.88);
      p.setPen(QPen(QColor(90, 90, 90), s / 16));
      p.setBrush(Qt::white);
      p.drawRect(sheet);
      p.setPen(QPen(QColor(120, 120, 120), s / 16));
      for (int i = 1; i <= 4; i++) {
        const qreal y = sheet.top() + sheet.height() * i / 5.0;
        p.drawLine(QPointF(sheet.left() + s * 0.1, y), QPointF(sheet.right() - s * 0.1, y));
      }
      break;
    }
  }
}

// Dialog units of the dialog's font: a quarter of the average character
// width across, an eighth of the character height down.
QSize DialogUnits(const QWidget* w, int x, int y) {
  QFontMetrics fm(w->font());
  // The width of the 52 letters over 26 is twice the average, and adding 1 before halving rounds
  // it: 390 pixels give 15, then 16 / 2 = 8.
  const int average =
      (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  // Multiplying before dividing keeps the fraction: 5 units at an average of 7 give 35 / 4 = 8,
  // where 7 / 4 first would give 5.
  return QSize(x * average / 4, y * fm.height() / 8);
}

}  // namespace

std::optional<LogRow> ParseLogLine(std::string_view line) {
  // Ten characters of date, a separator, eight of time and another separator make 20, so the text
  // starts at index 20.
  if (line.size() < 20) return std::nullopt;
  // Only a line feed goes: a line cut at the server's length limit keeps
  // its last character.
  if (line.back() == '\n') line.remove_suffix(1);
  LogRow row;
  // The failure test comes first: a line with "failed " anywhere is a failure even when its text
  // begins with q.
  if (line.find("failed ") != std::string_view::npos)
    row.icon = 2;
  else if (line.size() > 20 && (line[20] == 'q' || line[20] == 'Q'))
    row.icon = 0;
  else
    row.icon = 1;
  // substr throws when its start lies past the end. A 20-byte line that lost its line feed has 19
  // left, so its operation has to come out empty here.
  auto part = [line](size_t from, size_t count) {
    std::string_view v = from < line.size() ? line.substr(from, count) : std::string_view();
    return QString::fromLocal8Bit(v.data(), static_cast<qsizetype>(v.size()));
  };
  row.date = part(0, 10);
  row.time = part(11, 8);
  row.operation = part(20, std::string_view::npos);
  return row;
}

// Both forms use the local time zone of the panel's process and fit the pattern that
// ListServerLogFiles searches for.
QString LogFileName(time_t when, bool daily) {
  tm local;
  localtime_r(&when, &local);
  char name[32];
  strftime(name, sizeof name, daily ? "dns%y%m%d.log" : "dns%y%m.log", &local);
  return QString::fromLatin1(name);
}

QIcon LogLineIcon(int kind) {
  QIcon icon;
  for (int size : {16, 32}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    DrawLineIcon(p, kind, size);
    // The painter has to release the pixmap before the icon takes it.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

LogViewerDialog::LogViewerDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("113");
  // Drawn once per dialog; LoadFile picks from them by LogRow::icon.
  for (int kind = 0; kind < 3; kind++) icons_[kind] = LogLineIcon(kind);
  setWindowTitle(QStringLiteral("Log"));

  // The reply goes into a local record, so Panel.settings keeps its earlier contents unless the
  // read succeeded.
  ServerSettings settings;
  const int status = QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), &settings, sizeof settings);
  if (status == 1) Panel.settings = settings;
  if (status < 0) ShowControlError();

  table_ = new QTreeWidget(this);
  table_->setObjectName("1069");
  table_->setRootIsDecorated(false);
  table_->setUniformRowHeights(true);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setColumnCount(4);
  table_->setHeaderLabels({QString(), LoadQText(23, "DATE", 63), LoadQText(24, "TIME", 63), LoadQText(25, "OPER", 63)});
  table_->header()->setStretchLastSection(false);
  label_ = new QLabel(QStringLiteral("File:"), this);
  label_->setObjectName("1070");
  files_ = new QComboBox(this);
  files_->setObjectName("1022");
  files_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  label_->setBuddy(files_);
  print_ = new QPushButton(QStringLiteral("&Print"), this);
  print_->setObjectName("1068");
  // Otherwise Return in the dialog could press Print.
  print_->setAutoDefault(false);
  grip_ = new QStatusBar(this);
  grip_->setObjectName("1004");
  grip_->setSizeGripEnabled(true);
  grip_->setStyleSheet(QStringLiteral("QStatusBar::item { border: none; }"));

  TranslateControl(this, 0, "PROTOCOL");
  TranslateControl(this, 1070, "FILE");
  TranslateControl(this, 1068, "PRINT");

  const QSize unit = DialogUnits(this, 5, 5);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(unit.width(), unit.height(), unit.width(), unit.height());
  layout->setSpacing(unit.height());
  layout->addWidget(table_, 1);
  auto* row = new QHBoxLayout;
  row->addWidget(label_);
  row->addWidget(files_);
  row->addStretch(1);
  row->addWidget(print_);
  layout->addLayout(row);
  outer->addLayout(layout, 1);
  // The status bar spans the whole bottom edge.
  outer->addWidget(grip_);
  setMinimumSize(DialogUnits(this, 380, 100));
  resize(DialogUnits(this, 392, 182));

  const QString today = LogFileName(time(nullptr), Panel.settings.CreateLog == 1);
  bool found = false;
  QStringList names;
  for (const std::string& file : ListServerLogFiles(&found)) {
    names << QString::fromLocal8Bit(file.data(), static_cast<qsizetype>(file.size()));
  }
  // When the search gave no handle, today's name is still offered, so that the drop-down is not
  // empty.
  if (!found) names = QStringList{today};
  files_->addItems(names);
  const int index = files_->findText(today);
  files_->setCurrentIndex(index >= 0 ? index : 0);
  // Today's file even when the drop-down could not show it.
  LoadFile(today);

  // Connected after the first fill; otherwise addItems and setCurrentIndex would already load
  // files.
  connect(files_, &QComboBox::currentIndexChanged, this, [this](int) {
    const QString name = files_->currentText().left(126);
    if (!name.isEmpty()) LoadFile(name);
  });
  connect(print_, &QPushButton::clicked, this, &LogViewerDialog::OnPrint);
}

void LogViewerDialog::LoadFile(const QString& name) {
  // Cleared before the open, so a file that cannot be opened leaves an empty table and not the
  // rows of the previous one.
  table_->clear();
  const uint64_t stream = OpenServerLog(name.toLocal8Bit().toStdString());
  if (stream == 0) return;
  QList<QTreeWidgetItem*> items;
  std::string line;
  while (ReadServerLogLine(stream, &line)) {
    std::optional<LogRow> row = ParseLogLine(line);
    if (!row) continue;
    auto* item = new QTreeWidgetItem({QString(), row->date, row->time, row->operation});
    item->setIcon(0, icons_[row->icon]);
    item->setData(0, Qt::UserRole, row->icon);
    items << item;
  }
  // The rows go in with one call instead of one update per line, and the table owns them from here
  // on.
  table_->addTopLevelItems(items);
  if (!items.isEmpty()) table_->scrollToItem(items.last());
  CloseServerLog(stream);
}

// Reads the file from the server again instead of using the table, so lines too short for a row
// are printed too.
void LogViewerDialog::OnPrint() {
  const QString name = files_->currentText();
  if (!name.isEmpty()) PrintLogFileWithDialog(this, name);
}

void LogViewerDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The viewport has its real width only when the dialog is shown. The flag keeps later shows from
  // undoing widths the user has dragged.
  if (!columns_sized_) SizeColumns();
  columns_sized_ = true;
}

void LogViewerDialog::SizeColumns() {
  int width = table_->viewport()->width();
  // Room for the scroll bar is set aside while it is hidden, since a longer file can bring it up
  // later.
  if (!table_->verticalScrollBar()->isVisible()) width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // The shares add up to 88: a width of 1000 gives 40, 130, 110 and 600 and leaves 120 free at the
  // right.
  static const int kPercent[4] = {4, 13, 11, 60};
  for (int i = 0; i < 4; i++) table_->setColumnWidth(i, width * kPercent[i] / 100);
}

bool OpenLogViewer(QWidget* parent) {
  LogViewerDialog dialog(parent);
  dialog.exec();
  return true;
}
