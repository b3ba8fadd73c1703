// The main window: two status bars around the record list, the menus, the
// tray icon with the default-gateway indicator and the one-second poll of
// the server.
#pragma once
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;

// A status bar whose text may hold "\t\t": what follows goes to the right end.
class TextBar : public QStatusBar {
  Q_OBJECT
 public:
  explicit TextBar(QWidget* parent);
  void SetText(const QString& text);
  QString text() const { return text_; }

 private:
  QString text_;
  QLabel* left_;
  QLabel* right_;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow();
  ~MainWindow() override;

  // Starts the timer, the gateway monitor and the first fill.
  void Start();
  void Command(int command);
  // The poll: reads the settings, shows the state and, when refill is not
  // zero, refills the list; then counts the refresh countdown down.
  void StatusPoll(int refill);
  void Tick();
  void BuildMenus();
  void BringToFront();
  void SortByColumn(int column);
  void ShowControlError();
  void PostRefill();

  QTreeWidget* list() const { return list_; }
  TextBar* top_bar() const { return top_bar_; }
  TextBar* bottom_bar() const { return bottom_bar_; }
  QMenu* context_menu() const { return context_menu_; }
  QMenu* tray_menu() const { return tray_menu_; }
  bool tray_present() const { return tray_present_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Texts {
    QString entries, mode, ready, error_pipe, error_init;
    QString modify, block, remove, exit, gateway, no_gateway;
  };

  QAction* AddCommand(QMenu* menu, int command, const char* key, const char* text);
  QString TopText(int rows) const;
  int RefillList();
  void RemoveSelected();
  void ModifySelected();
  void UpdateTrayIcon(bool add);
  void RelabelGatewayEntry();
  void Destroy();
  void SavePlacement();
  void PostStatusPoll(int refill);
  void RunSystemctl(const char* verb);
  bool CheckResume();

  Texts texts_;
  QTreeWidget* list_;
  TextBar* top_bar_;
  TextBar* bottom_bar_;
  QMenu* context_menu_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  bool tray_present_ = false;
  int tray_setting_ = 1;
  QTimer* timer_;
  int first_list_width_ = 0;
  long long sleep_offset_ = -1;  // boot time minus monotonic time, seconds
  bool destroyed_ = false;
};
