// The panel's texts: the language file chosen per user, with the built-in
// English texts behind every key, and the per-user values.
#pragma once
#include <string>
#include <vector>

class QString;
class QWidget;

struct LanguageState {
  std::string file;    // path of the language file in use; empty: built-in texts
  std::string text;    // its contents
  std::string title;   // the window title
  std::string failed;  // the text shown when a dialog cannot be created
};

extern LanguageState Language;

// The per-user values (decimal text): a missing or non-numeric value gives
// the default. Writing without a text deletes the value.
int ReadUserSetting(const char* name, int default_value);
std::string ReadUserText(const char* name, int limit);
bool WriteUserSetting(const char* name, const char* text);

// The language of LC_ALL / LC_MESSAGES / LANG is German ("de…").
bool IsGermanUser();

// Languages/<name> below the program's folder; a name that differs only in
// letter case from a file there finds that file.
std::string LanguagePath(const std::string& name);

// Chooses the file from the per-user value "Language" (German users
// without one get deutsch.ini) and sets the title and the FAILED text.
void LoadLanguage();

// The [Strings] value of key (unescaped), or the built-in text of number.
std::string LoadText(int number, const char* key, int limit);
QString LoadQText(int number, const char* key, int limit);
// A [Menu] value, without escapes; empty when missing.
std::string MenuText(const char* key);

// Sets the text of the child whose objectName is the identifier (or the
// dialog's title for identifier 0) from [Control] (or [Strings]) key, when
// a language file is in use and the value is not empty.
void TranslateControl(QWidget* dialog, int identifier, const char* key);

// An error box; tests can catch it instead.
using ErrorSink = void (*)(const std::string& caption, const std::string& text);
extern ErrorSink ShowErrorSink;
void ShowError(QWidget* owner, const std::string& caption, const std::string& text);

// The rows of the Language page: file name with an upper-case first letter,
// its LANGUAGE (converted from its CP) and VERSION, newest row first, and
// the built-in "English" row when no file is English.
struct LanguageRow {
  std::string module, language, version;
};
std::vector<LanguageRow> LanguageRows();
// Stores a Language page row's first column as the per-user "Language",
// loads the language again and rebuilds the main window's menus.
void ChooseLanguage(const std::string& module);
// The AUTHOR of a listed file.
std::string LanguageAuthor(const std::string& module);
