// The panel's language files (Languages/english.ini, deutsch.ini), read for
// the web pages: the same keys the Qt panel shows, so both speak alike.
#pragma once
#include <string>
#include <string_view>

struct WebTexts {
  std::string file;  // the language file's text; empty: the built-in English ones
  std::string lang;  // "en" or "de", for the page's lang attribute
};

// The language the setting "WebLanguage" names (a file name in Languages/,
// e.g. "deutsch.ini"), else one the browser's Accept-Language prefers among
// English and German. Files are read once and kept.
const WebTexts& TextsFor(std::string_view accept_language);

// The text of [section] key with the language file's escapes undone and
// '&' accelerator marks dropped; the fallback when the key is missing.
std::string Text(const WebTexts& texts, std::string_view section, std::string_view key, std::string_view fallback);

// The Languages/ folder: beside the program, else /usr/lib/veltrin/Languages.
std::string LanguagesFolder();
