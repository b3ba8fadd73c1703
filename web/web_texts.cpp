/*
 * Picks the language for a page and looks up its texts. TextsFor loads the files on its first call
 * and returns one of three static WebTexts; Text then reads a key from it or uses the caller's
 * fallback. An empty file member marks a language that could not be loaded, which Text answers
 * with the fallback.
 */
#include "web/web_texts.h"

#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <mutex>

#include "common/settings.h"
#include "common/system_info.h"
#include "panel/language_file.h"

namespace {

WebTexts Load(const std::string& name, const char* lang) {
  WebTexts texts;
  texts.lang = lang;
  std::string text;
  // A name with a path in it never leaves the Languages folder.
  if (name.empty() || name.find('/') != std::string::npos) return texts;
  // A file counts only if [Common] LANGUAGE has a value; otherwise texts.file stays empty.
  if (ReadLanguageFile(LanguagesFolder() + name, &text) && !ProfileValue(text, "Common", "LANGUAGE", 255).empty()) {
    texts.file = std::move(text);
  }
  return texts;
}

bool PrefersGerman(std::string_view accept) {
  // The first language named wins; quality values are not weighed.
  while (!accept.empty() && (accept.front() == ' ' || accept.front() == ',')) accept.remove_prefix(1);
  // "de-AT,en" matches and "en,de" does not. The cast keeps bytes above 0x7f from reaching tolower
  // as negative values.
  return accept.size() >= 2 && std::tolower(static_cast<unsigned char>(accept[0])) == 'd' &&
         std::tolower(static_cast<unsigned char>(accept[1])) == 'e';
}

}  // namespace

std::string LanguagesFolder() {
  char own[1024];
  int n = ModuleDirectory(own, sizeof own);
  std::string beside = std::string(own, static_cast<size_t>(n > 0 ? n : 0)) + "Languages/";
  // Without a known program folder, beside would be a relative path, so it is not tried.
  if (n > 0 && access(beside.c_str(), R_OK | X_OK) == 0) return beside;
  return "/usr/lib/veltrin/Languages/";
}

const WebTexts& TextsFor(std::string_view accept_language) {
  static std::once_flag once;
  static WebTexts chosen, english, german;
  static bool fixed = false;
  // Concurrent requests wait here for one load; nothing changes the statics afterwards, so
  // returned references stay valid. A new WebLanguage value takes effect at the next start.
  std::call_once(once, [] {
    char name[64];
    int n = ReadSetting("Quorin", "WebLanguage", "", name, sizeof name);
    if (n > 0) {
      chosen = Load(name, strncasecmp(name, "deutsch", 7) == 0 ? "de" : "en");
      fixed = true;
    }
    english = Load("english.ini", "en");
    german = Load("deutsch.ini", "de");
  });
  // A configured language wins over the browser's, even if its file did not load.
  if (fixed) return chosen;
  return PrefersGerman(accept_language) && !german.file.empty() ? german : english;
}

std::string Text(const WebTexts& texts, std::string_view section, std::string_view key, std::string_view fallback) {
  std::string value = texts.file.empty() ? std::string() : UnescapeText(ProfileValue(texts.file, section, key, 1024));
  if (value.empty()) value.assign(fallback);
  std::string out;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] == '&') {
      // "&Save" becomes "Save" and "A && B" becomes "A & B"; the fallback text goes through the
      // same loop.
      if (i + 1 < value.size() && value[i + 1] == '&') out += value[++i];
      continue;
    }
    out += value[i];
  }
  return out;
}
