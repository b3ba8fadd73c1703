// The statistics (dialog 108): the server's query counters, read again
// every second while the dialog is open.
#pragma once
#include <QDialog>
#include <QTimer>

class QLabel;

class StatisticsDialog : public QDialog {
 public:
  explicit StatisticsDialog(QWidget* parent = nullptr);

  // Reads the counters; when the server does not answer, the fields keep
  // what they show and the main window says the service is not active.
  void Fill();
  // The value field of a counter by its control identifier.
  QLabel* Field(int identifier) const;

  bool Refreshing() const { return timer_.isActive(); }

  void done(int result) override;

 private:
  QTimer timer_;
};
