// Edit ▸ Preferences: the property sheet over the server's settings
// (General, Server, Cache, Others) and the per-user language, and the
// dialog showing the last certificate a TLS upstream presented.
#pragma once
#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

// A page of the sheet. Apply stores the page's fields; the sheet calls it
// only for pages that changed since the last Apply.
class PreferencesPage : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void Apply() = 0;
  bool changed() const { return changed_; }
  void ClearChanged() { changed_ = false; }

 signals:
  void Changed();

 protected:
  void MarkChanged();

 private:
  bool changed_ = false;
};

class GeneralPage : public PreferencesPage {
  Q_OBJECT
 public:
  explicit GeneralPage(QWidget* parent);
  void Apply() override;
  QTreeWidget* addresses() const { return addresses_; }

 private:
  void UpdateEnabling();
  void ToggleRow(QTreeWidgetItem* item);

  QCheckBox* log_;
  QRadioButton* daily_;
  QRadioButton* monthly_;
  QCheckBox* blocking_;
  QCheckBox* block_first_;  // "BlockBeforeForward", kept outside the record
  QTreeWidget* addresses_;
};

class ServerPage : public PreferencesPage {
  Q_OBJECT
 public:
  explicit ServerPage(QWidget* parent);
  void Apply() override;

 private:
  void BoxClicked();

  QCheckBox* secondary_;
  QLineEdit* primary_;
  QCheckBox* auto_if_;
  QCheckBox* auto_dns_;
  QCheckBox* use_tls_;
  QLineEdit* address_[4];
  QLineEdit* name_[4];
  QCheckBox* next_on_servfail_;  // "NextOnServfail", kept outside the record
};

class CachePage : public PreferencesPage {
  Q_OBJECT
 public:
  explicit CachePage(QWidget* parent);
  void Apply() override;
  void ClearCache();

 private:
  QLineEdit* server_ttl_;
  QLineEdit* client_ttl_;
  QLineEdit* entries_;
  QLineEdit* cache_a_;
  QLineEdit* cache_aaaa_;
  QLineEdit* serve_stale_;      // "ServeStale", kept outside the record
  QCheckBox* cache_addresses_;  // "CacheAddresses", kept outside the record
  QCheckBox* dump_;
  int32_t serve_stale_seconds_;  // what a field that is no number keeps
};

class OthersPage : public PreferencesPage {
  Q_OBJECT
 public:
  explicit OthersPage(QWidget* parent);
  void Apply() override;

 private:
  void UpdateEnabling();

  QCheckBox* routing_;
  QCheckBox* no_route_;
  QLineEdit* gateway_;
};

class LanguagePage : public PreferencesPage {
  Q_OBJECT
 public:
  explicit LanguagePage(QWidget* parent);
  void Apply() override;
  QTreeWidget* list() const { return list_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void SizeColumns();

  QTreeWidget* list_;
  QLineEdit* author_;
};

class PreferencesSheet : public QDialog {
  Q_OBJECT
 public:
  explicit PreferencesSheet(QWidget* parent);

  // Applies every page that changed; Apply is disabled until the next change.
  void OnApply();
  // OnApply, then closes.
  void OnOk();

  QTabWidget* tabs() const { return tabs_; }
  QPushButton* apply_button() const { return apply_; }
  GeneralPage* general() const { return general_; }
  ServerPage* server() const { return server_; }
  CachePage* cache() const { return cache_; }
  OthersPage* others() const { return others_; }
  LanguagePage* language() const { return language_; }

 private:
  QTabWidget* tabs_;
  QPushButton* apply_;
  GeneralPage* general_;
  ServerPage* server_;
  CachePage* cache_;
  OthersPage* others_;
  LanguagePage* language_;
};

// Dialog 116: the subject and issuer of the last certificate received.
class CertificateDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CertificateDialog(QWidget* parent);
};

// A name as "C=…, O=…, CN=…" set on lines: the first ", O=", ", OU=" and
// ", CN=" each begin a new line.
std::string BreakCertificateName(std::string text);

// True when the server's settings could be read as the sheet opened;
// the pages are editable only then (and for administrators).
extern bool SettingsReadable;
