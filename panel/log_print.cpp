#include "panel/log_print.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <algorithm>
#include <string>
#include <vector>

#include "panel/log_viewer.h"

QFont LogPrintFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(9);
  return font;
}

int PrintLogFile(const QString& name, QPrinter* printer) {
  const uint64_t stream = OpenServerLog(name.toLocal8Bit().toStdString());
  if (stream == 0) return 0;
  printer->setDocName(name);
  QPainter painter;
  if (!painter.begin(printer)) {
    CloseServerLog(stream);
    return 0;
  }
  // One pass over the file; every copy is printed from these lines, and
  // the server's stream is closed before the pages go out.
  std::vector<QString> lines;
  std::string line;
  while (static_cast<int>(lines.size()) < kMaxPrintedLines && ReadServerLogLine(stream, &line)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size())));
  }
  CloseServerLog(stream);

  painter.setFont(LogPrintFont());
  const QFontMetrics metrics = painter.fontMetrics();
  const int height = std::max(1, metrics.lineSpacing());
  // Baselines sit the exact ascent below each line's top: the rounded one
  // can be short of it and lift the header's top above the page.
  const qreal ascent = QFontMetricsF(painter.font(), printer).ascent();
  const int per_page = std::max(1, printer->height() / height - 2);
  const int count = static_cast<int>(lines.size());
  // The page on which the end of the file was reached is the last; an
  // empty file still gets its header page.
  const int pages = std::max(1, (count + per_page - 1) / per_page);
  // A print system that makes copies itself gets the job once.
  const int copies = printer->supportsMultipleCopies() ? 1 : std::max(1, printer->copyCount());

  bool first = true;
  auto print_page = [&](int page) {
    if (!first && !printer->newPage()) return false;
    first = false;
    painter.drawText(QPointF(0, ascent), QStringLiteral("%1  --  %2").arg(name).arg(page + 1));
    const int end = std::min(count, (page + 1) * per_page);
    int top = 2 * height;
    for (int i = page * per_page; i < end; i++, top += height)
      painter.drawText(QPointF(0, top + ascent), lines[static_cast<size_t>(i)]);
    return true;
  };
  bool ok = true;
  if (printer->collateCopies()) {
    for (int copy = 0; copy < copies && ok; copy++)
      for (int page = 0; page < pages && ok; page++) ok = print_page(page);
  } else {
    for (int page = 0; page < pages && ok; page++)
      for (int copy = 0; copy < copies && ok; copy++) ok = print_page(page);
  }
  painter.end();
  return count;
}

void PrintLogFileWithDialog(QWidget* parent, const QString& name) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setCollateCopies(true);
  printer.setCopyCount(1);
  QPrintDialog dialog(&printer, parent);
  if (dialog.exec() != QDialog::Accepted) return;
  PrintLogFile(name, &printer);
}
