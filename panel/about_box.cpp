/*
 * Builds a small modal dialog anew on each call and returns once it is closed. The dialog lives on
 * the stack and is the parent of its widgets, so they go with it. The one piece of state is the
 * look of the link, which starts unvisited at each opening and changes on a click, just before the
 * page is opened.
 */
#include "panel/about_box.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "panel/icons.h"
#include "panel/language.h"
#include "panel/language_file.h"

namespace {

// The button shows the host name alone; QUrl needs the scheme to hand the address to a browser.
constexpr char kWebSite[] = "https://www.veltrin.example/";

// Blue and underlined until it was pressed once, as a visited link.
void StyleLink(QPushButton* link, bool visited) {
  // A new style sheet replaces the old one whole, so border and background are repeated in both.
  link->setStyleSheet(visited ? "QPushButton { border: none; background: transparent; }"
                              : "QPushButton { border: none; background: transparent; color: blue; "
                                "text-decoration: underline; }");
}

}  // namespace

void ShowAboutBox(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("107");
  dialog.setWindowTitle(QString::fromStdString(Language.title));
  dialog.setStyleSheet("QDialog { background: white; }");
  auto* layout = new QVBoxLayout(&dialog);
  auto* icon = new QLabel(&dialog);
  icon->setPixmap(ProgramIcon().pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);
  auto* product = new QLabel(QString("%1 %2").arg(kBuiltinTitle, kProductVersion), &dialog);
  product->setAlignment(Qt::AlignCenter);
  QFont bold = product->font();
  bold.setBold(true);
  product->setFont(bold);
  layout->addWidget(product);
  auto* notice = new QLabel("Copyright \u00A9 Veltrin. All rights reserved.", &dialog);
  notice->setAlignment(Qt::AlignCenter);
  layout->addWidget(notice);
  auto* link = new QPushButton("www.veltrin.example", &dialog);
  link->setObjectName("1042");
  link->setCursor(Qt::PointingHandCursor);
  StyleLink(link, false);
  // With the dialog as context object, the connection ends when the dialog does.
  QObject::connect(link, &QPushButton::clicked, &dialog, [link] {
    StyleLink(link, true);
    QDesktopServices::openUrl(QUrl(kWebSite));
  });
  layout->addWidget(link, 0, Qt::AlignCenter);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialog.exec();
}
