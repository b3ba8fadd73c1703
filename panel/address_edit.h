// The dotted IPv4 input filter for line edits: keys, cuts and pastes are
// checked with AddressEditAllows before the edit sees them.
#pragma once
#include <QObject>

class QLineEdit;

class AddressEditFilter : public QObject {
  Q_OBJECT
 public:
  explicit AddressEditFilter(QLineEdit* edit);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Allows(int kind, char character) const;
  void Paste();
  QLineEdit* edit_;
};

// Installs the filter (owned by the edit).
void InstallAddressEdit(QLineEdit* edit);
