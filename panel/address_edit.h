// The address input filter for line edits: keys, cuts and pastes are
// checked with AddressEditAllows (dotted IPv4) or IpEditAllows (IPv4 or
// IPv6 text) before the edit sees them.
#pragma once
#include <QObject>

class QLineEdit;

class AddressEditFilter : public QObject {
  Q_OBJECT
 public:
  explicit AddressEditFilter(QLineEdit* edit, bool either_family = false);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Allows(int kind, char character) const;
  // Characters the rule is asked about; others are refused outright.
  bool TypedHere(char c) const;
  void Paste();
  QLineEdit* edit_;
  bool either_family_;
};

// Installs the filter (owned by the edit).
void InstallAddressEdit(QLineEdit* edit);
// The same for a field that takes IPv4 or IPv6 text.
void InstallIpAddressEdit(QLineEdit* edit);
