/*
 * Stands between a line edit and its events and lets through the edits that the address rules
 * accept. eventFilter returns true to swallow an event and false to hand it on, so an allowed key
 * is still carried out by the edit itself. Paste turns the clipboard into single key presses that
 * take the same path as typed ones. The filter keeps no copy of the text: Allows reads it from the
 * edit for each question.
 */
#include "panel/address_edit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>

#include "panel/address_check.h"

// The edit is also the QObject parent and deletes the filter with itself, so the install functions
// need not keep the pointer.
AddressEditFilter::AddressEditFilter(QLineEdit* edit, bool either_family)
    : QObject(edit), edit_(edit), either_family_(either_family) {
  edit->setMaxLength(static_cast<int>(either_family ? kIpEditMaxLength : kAddressEditMaxLength));
  // Drops and input methods bring in text without a key press that could be checked; eventFilter
  // swallows their events as well.
  edit->setAcceptDrops(false);
  edit->setAttribute(Qt::WA_InputMethodEnabled, false);
  edit->installEventFilter(this);
}

void InstallAddressEdit(QLineEdit* edit) { new AddressEditFilter(edit); }
void InstallIpAddressEdit(QLineEdit* edit) { new AddressEditFilter(edit, true); }

bool AddressEditFilter::Allows(int kind, char character) const {
  // Latin-1 gives one byte for each QChar, so Qt's cursor and selection positions serve as byte
  // offsets.
  const QByteArray text = edit_->text().toLatin1();
  // Without a selection both ends are the cursor, which is where the rule then inserts a typed
  // character.
  int start = edit_->hasSelectedText() ? edit_->selectionStart() : edit_->cursorPosition();
  int end = edit_->hasSelectedText() ? edit_->selectionEnd() : start;
  const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
  const auto rule = either_family_ ? IpEditAllows : AddressEditAllows;
  return rule(view, static_cast<size_t>(start), static_cast<size_t>(end), static_cast<size_t>(edit_->cursorPosition()),
              static_cast<AddressEditKind>(kind), character);
}

bool AddressEditFilter::TypedHere(char c) const {
  if (c == '.' || (c >= '0' && c <= '9')) return true;
  // IPv6 text: hex groups, colons, and '%' with an interface name.
  return either_family_ &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '%' || c == '_' || c == '-');
}

void AddressEditFilter::Paste() {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  if (data == nullptr || !data->hasText()) return;
  const QByteArray bytes = data->text().toUtf8();
  // The text must fit the field.
  if (bytes.size() > edit_->maxLength()) return;
  for (char c : bytes) {
    if (!TypedHere(c)) continue;
    // Qt's key codes of digits, punctuation and letters are their upper-case
    // ASCII codes.
    const int key = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
    // Posted events run after Paste has returned, in this order, so each character is checked
    // against the text its predecessors left. Qt deletes the events.
    QApplication::postEvent(edit_, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(c))));
  }
}

bool AddressEditFilter::eventFilter(QObject* watched, QEvent* event) {
  if (watched != edit_) return false;
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key == QKeySequence::Paste) {
        Paste();
        return true;
      }
      // With a selection, Cut leaves the same text as Delete, so kDelete answers for both.
      if (key == QKeySequence::Cut) return !Allows(static_cast<int>(AddressEditKind::kDelete), 0);
      if (key->key() == Qt::Key_Delete) return !Allows(static_cast<int>(AddressEditKind::kDelete), 0);
      if (key->key() == Qt::Key_Backspace) return !Allows(static_cast<int>(AddressEditKind::kBackspace), 0);
      const QString text = key->text();
      // Arrows and other keys without text go on to the edit.
      if (text.size() != 1) return false;
      const QChar c = text.at(0);
      if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;  // other control keys pass
      if (c.unicode() < 0x80 && TypedHere(static_cast<char>(c.unicode())))
        return !Allows(static_cast<int>(AddressEditKind::kCharacter), static_cast<char>(c.unicode()));
      return true;
    }
    case QEvent::ContextMenu: {
      // The standard menu, with cut, paste and delete routed through the check.
      auto* menu_event = static_cast<QContextMenuEvent*>(event);
      QMenu* menu = edit_->createStandardContextMenu();
      for (QAction* action : menu->actions()) {
        // Qt's object names stay the same when the menu texts are translated.
        const QString name = action->objectName();
        if (name == QLatin1String("edit-paste") || name == QLatin1String("edit-cut") ||
            name == QLatin1String("edit-delete")) {
          // Removes the edit's own handler, which would otherwise carry out the action unchecked
          // beside the one connected below.
          action->disconnect();
          connect(action, &QAction::triggered, this, [this, name] {
            if (name == QLatin1String("edit-paste")) {
              Paste();
            } else if (Allows(static_cast<int>(AddressEditKind::kDelete), 0)) {
              if (name == QLatin1String("edit-cut"))
                edit_->cut();
              else
                edit_->del();
            }
          });
        }
      }
      // popup returns while the menu is still open, so the menu has to delete itself when it
      // closes.
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->popup(menu_event->globalPos());
      return true;
    }
    case QEvent::MouseButtonRelease:
      // The X11 selection paste would bypass the check.
      return static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton;
    case QEvent::InputMethod:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}
