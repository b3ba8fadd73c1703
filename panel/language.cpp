/*
 * Holds the chosen language file in memory and answers requests for texts from it. LoadLanguage
 * reads the per-user value, checks the file and keeps its path and contents in Language; LoadText,
 * MenuText and TranslateControl search those contents at each call without touching the disk. An
 * empty Language.file stands for the built-in texts, so path and contents have to change together.
 * The functions for the Language page read the folder's files afresh, and ChooseLanguage stores a
 * choice, loads it and rebuilds the menus.
 */
#include "panel/language.h"

#include <dirent.h>
#include <iconv.h>
#include <strings.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/settings.h"
#include "panel/language_file.h"
#include "panel/panel_state.h"
#include "panel/panel_window.h"

// Usable before LoadLanguage has run: BuiltinText searches a constexpr table, so this call does
// not depend on the order in which the source files' globals are initialized.
LanguageState Language{"", "", kBuiltinTitle, BuiltinText(4)};
ErrorSink ShowErrorSink = nullptr;

namespace {

constexpr char kUserSection[] = "Quorin";

std::string LanguagesDir() { return Panel.program_dir + "Languages/"; }

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The value converted from a Windows code page number to UTF-8; as it is
// when the code page is unknown or the text does not convert.
std::string FromCodePage(const std::string& text, int code_page) {
  // 65001 is the code page number of UTF-8, so there is nothing to convert; 0 is what LanguageRows
  // passes for a file without a CP value.
  if (code_page <= 0 || code_page == 65001) return text;
  std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  // Room for four bytes, the longest UTF-8 character, per input byte; the unused tail is cut off
  // through to_left.
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* to = out.data();
  size_t to_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - to_left);
  return out;
}

}  // namespace

int ReadUserSetting(const char* name, int default_value) {
  char text[64];
  ReadSettingIn(SettingsScope::kUser, kUserSection, name, "", text, sizeof text);
  if (text[0] == '\0') return default_value;
  return ParseSettingInt(text, default_value);
}

std::string ReadUserText(const char* name, int limit) {
  std::string text(static_cast<size_t>(limit) + 1, '\0');
  // The extra byte is for the terminating NUL, which the final resize drops again.
  int n = ReadSettingIn(SettingsScope::kUser, kUserSection, name, "", text.data(), limit + 1);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

bool WriteUserSetting(const char* name, const char* text) {
  return WriteSettingIn(SettingsScope::kUser, kUserSection, name, text) == 1;
}

bool IsGermanUser() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    // The first variable that is not empty decides alone: LC_ALL=en_US with LANG=de_DE is not
    // German.
    if (value != nullptr && value[0] != '\0') return strncmp(value, "de", 2) == 0;
  }
  return false;
}

std::string LanguagePath(const std::string& name) {
  std::string path = LanguagesDir() + name;
  // An exact match wins over the search below. When nothing matches, the path is returned as built
  // and the caller's attempt to read it fails.
  if (name.empty() || name.find('/') != std::string::npos || IsFile(path)) return path;
  if (DIR* dir = opendir(LanguagesDir().c_str())) {
    while (dirent* e = readdir(dir)) {
      if (strcasecmp(e->d_name, name.c_str()) == 0) {
        path = LanguagesDir() + e->d_name;
        break;
      }
    }
    closedir(dir);
  }
  return path;
}

void LoadLanguage() {
  std::string name = ReadUserText("Language", 63);
  if (name.empty()) {
    if (!IsGermanUser()) {
      Language.file.clear();
      Language.text.clear();
      Language.failed = BuiltinText(4);
      return;
    }
    name = "deutsch.ini";
  }
  std::string path = LanguagePath(name);
  std::string text;
  // A name with a path in it never leaves the Languages folder.
  if (name.find('/') != std::string::npos || !ReadLanguageFile(path, &text) ||
      ProfileValue(text, "Common", "LANGUAGE", 255).empty()) {
    // A readable file without a LANGUAGE value in [Common] ends here too: that value is what marks
    // a file as a language file.
    Language.file.clear();
    Language.text.clear();
    Language.failed = BuiltinText(4);
    return;
  }
  Language.file = path;
  Language.text = std::move(text);
  std::string title = ProfileValue(Language.text, "Common", "Title", 63);
  Language.title = title.empty() ? kBuiltinTitle : title;
  std::string failed = UnescapeText(ProfileValue(Language.text, "Strings", "FAILED", 63));
  Language.failed = failed.empty() ? BuiltinText(4) : failed;
}

std::string LoadText(int number, const char* key, int limit) {
  if (!Language.file.empty()) {
    // Cut after the escapes are read, as the value lands in a buffer of that size.
    std::string value =
        CutText(UnescapeText(ProfileValue(Language.text, "Strings", key, 4096)), static_cast<size_t>(limit));
    if (!value.empty()) return value;
  }
  // Also reached when the file in use lacks the key or leaves it empty, so an incomplete
  // translation shows English for the rest.
  return CutText(BuiltinText(number), static_cast<size_t>(limit));
}

QString LoadQText(int number, const char* key, int limit) {
  return QString::fromStdString(LoadText(number, key, limit));
}

std::string MenuText(const char* key) {
  if (Language.file.empty()) return std::string();
  return ProfileValue(Language.text, "Menu", key, 255);
}

void TranslateControl(QWidget* dialog, int identifier, const char* key) {
  if (Language.file.empty() || dialog == nullptr) return;
  std::string value = ProfileValue(Language.text, identifier == 0 ? "Strings" : "Control", key, 255);
  if (value.empty()) return;
  QString text = QString::fromStdString(UnescapeText(value));
  if (identifier == 0) {
    dialog->setWindowTitle(text);
    return;
  }
  // Works only for children whose objectName is the decimal identifier. When there is none, each
  // qobject_cast below gets a null pointer, returns null, and nothing is changed.
  QWidget* control = dialog->findChild<QWidget*>(QString::number(identifier));
  if (auto* label = qobject_cast<QLabel*>(control))
    label->setText(text);
  else if (auto* button = qobject_cast<QAbstractButton*>(control))
    button->setText(text);
  else if (auto* box = qobject_cast<QGroupBox*>(control))
    box->setTitle(text);
  else if (auto* edit = qobject_cast<QLineEdit*>(control))
    edit->setText(text);
}

void ShowError(QWidget* owner, const std::string& caption, const std::string& text) {
  if (ShowErrorSink != nullptr) {
    ShowErrorSink(caption, text);
    return;
  }
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                  owner);
  // Without this Qt guesses the format, and a text that looks like HTML would be rendered as
  // markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

std::vector<LanguageRow> LanguageRows() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(LanguagesDir().c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".ini") == 0 && IsFile(LanguagesDir() + name))
        names.push_back(name);
    }
    closedir(dir);
  }
  // Each row is inserted at the front below, so ascending names come out descending: a.ini and
  // b.ini give b.ini first. Sorting also makes the result independent of readdir's order.
  std::sort(names.begin(), names.end());
  std::vector<LanguageRow> rows;
  bool english = false;
  for (const std::string& name : names) {
    std::string text;
    // A file that cannot be read still gets a row, with empty language and version.
    if (!ReadLanguageFile(LanguagesDir() + name, &text)) text.clear();
    LanguageRow row;
    row.module = name;
    // The row may now differ from the file name in case; LanguagePath's search without regard to
    // case finds the file again when the row is chosen.
    row.module[0] = static_cast<char>(toupper(static_cast<unsigned char>(row.module[0])));
    std::string language = ProfileValue(text, "Common", "LANGUAGE", 31);
    english = english || strcasecmp(language.c_str(), "English") == 0;
    std::string cp = ProfileValue(text, "Common", "CP", 31);
    row.language = FromCodePage(language, cp.empty() ? 0 : atoi(cp.c_str()));
    row.version = ProfileValue(text, "Common", "VERSION", 31);
    rows.insert(rows.begin(), row);
  }
  if (!english) rows.insert(rows.begin(), LanguageRow{"English", "English", kProductVersion});
  return rows;
}

void ChooseLanguage(const std::string& module) {
  // Cut to the 63 bytes LoadLanguage reads back. The built-in row stores "English": with no file
  // of that name the load falls back to the built-in texts, and as the value is not empty, a
  // German user does not get deutsch.ini.
  WriteUserSetting("Language", CutText(module, 63).c_str());
  LoadLanguage();
  RebuildMainMenus();
}

std::string LanguageAuthor(const std::string& module) {
  std::string text;
  if (module.find('/') != std::string::npos || !ReadLanguageFile(LanguagePath(module), &text)) return std::string();
  return ProfileValue(text, "Common", "AUTHOR", 63);
}
