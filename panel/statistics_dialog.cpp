/*
 * Shows the counters of one statistics record as two boxes of labelled numbers. Two constant
 * tables drive everything: the constructor builds and translates the labels from them, and Fill
 * uses the same entries to copy words of the record into the fields. Labels are found again by
 * object name, which is the control identifier in decimal, so identifiers must stay unique within
 * the dialog. A one-second timer repeats Fill until the dialog is done.
 */
#include "panel/statistics_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "common/control_message.h"
#include "panel/dialogs.h"
#include "panel/language.h"
#include "panel/panel_window.h"
#include "panel/control_client.h"

namespace {

struct Counter {
  int caption_id;
  const char* key;
  const char* caption;
  int field_id;
  // A zero-based index of 4-byte words: word 25 is read from bytes 100 to 103. It must stay below
  // 30 to lie within the 120 bytes requested.
  int word;  // of the 30 words of the statistics record
};

constexpr Counter kTypes[] = {
    {1103, "HOST_Q", "IP Address (A):", 1023, 17}, {1104, "NAME_Q", "Name server (NS):", 1024, 18},
    {1105, "CNAME_Q", "Alias (CNAME):", 1025, 19}, {1106, "MAIL_Q", "Mail server (MX):", 1026, 20},
    {1110, "SRV_Q", "Service (SRV):", 1028, 21},   {1107, "ZONE_Q", "Zone transfers:", 1027, 22},
    {1108, "PTR_Q", "Hostname (PTR):", 1073, 23},  {1136, "IP6_Q", "IP6 Address (AAAA):", 1137, 24},
};
constexpr Counter kSummary[] = {
    {1098, "QUERIES", "Queries:", 1045, 25},
    {1099, "ANSWERS", "Answers:", 1047, 26},
    {1100, "FORWARD", "Forwarded:", 1050, 27},
    {1101, "UPDATES", "Updates:", 1060, 28},
};
constexpr size_t kStatisticsSize = 120;

QGroupBox* CounterBox(QWidget* dialog, int id, const char* title, const Counter* counters, size_t n) {
  auto* box = new QGroupBox(QString::fromLatin1(title), dialog);
  box->setObjectName(QString::number(id));
  auto* grid = new QGridLayout(box);
  for (size_t i = 0; i < n; i++) {
    auto* caption = new QLabel(QString::fromLatin1(counters[i].caption), box);
    caption->setObjectName(QString::number(counters[i].caption_id));
    auto* field = new QLabel(box);
    field->setObjectName(QString::number(counters[i].field_id));
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Reserves room for the largest 32-bit value and the trailing space, so that growing counters
    // do not shift the layout.
    field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("4294967295 ")));
    grid->addWidget(caption, static_cast<int>(i), 0);
    grid->addWidget(field, static_cast<int>(i), 1);
  }
  grid->setColumnStretch(0, 1);
  return box;
}

}  // namespace

StatisticsDialog::StatisticsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("108");
  setWindowTitle(QStringLiteral("Statistics"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(CounterBox(this, 1109, "Type of Queries", kTypes, std::size(kTypes)));
  layout->addWidget(CounterBox(this, 1102, "Summary", kSummary, std::size(kSummary)));
  layout->addStretch(1);

  TranslateControl(this, 0, "STATISTICS");
  TranslateControl(this, 1109, "TYPE_Q");
  TranslateControl(this, 1102, "SUMMARY");
  for (const Counter& c : kTypes) TranslateControl(this, c.caption_id, c.key);
  for (const Counter& c : kSummary) TranslateControl(this, c.caption_id, c.key);

  // Fill needs the labels built above. Calling it once here shows numbers at once instead of after
  // the first timer interval.
  Fill();
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &StatisticsDialog::Fill);
  timer_.start();
}

QLabel* StatisticsDialog::Field(int identifier) const { return findChild<QLabel*>(QString::number(identifier)); }

void StatisticsDialog::Fill() {
  uint8_t record[kControlMessageSize];
  const int status = QueryServer(kCmdReadStatistics, 0, nullptr, kStatisticsSize, record, sizeof record);
  if (status < 0) ShowControlError();
  // A short or refused reply carries no counters either.
  if (status != 1) return;
  auto show = [&](const Counter& c) {
    // Copied rather than cast, since the byte buffer need not be aligned for a 32-bit read.
    uint32_t value;
    memcpy(&value, record + 4 * c.word, sizeof value);
    if (QLabel* field = Field(c.field_id)) field->setText(QStringLiteral("%1 ").arg(value));
  };
  for (const Counter& c : kTypes) show(c);
  for (const Counter& c : kSummary) show(c);
}

// Accepting and rejecting both end here, so the polling stops whichever way the dialog is closed.
void StatisticsDialog::done(int result) {
  timer_.stop();
  QDialog::done(result);
}

bool OpenStatistics(QWidget* parent) {
  StatisticsDialog dialog(parent);
  dialog.exec();
  return true;
}
