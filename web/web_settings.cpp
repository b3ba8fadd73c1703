/*
 * Collects the panel's settings into one struct, with fallbacks for values that are missing or out
 * of range. The reads stand between BeginSettingsSnapshot and EndSettingsSnapshot so that they
 * belong together; a new setting must be read there too. A failed snapshot sets error, yet the
 * struct is still filled.
 */
#include "web/web_settings.h"

#include <cstdlib>
#include <cstring>

#include "common/settings.h"
#include "common/system_info.h"

namespace {

// PrepareCertificate appends file names directly, so the folder needs its closing '/'. An empty
// result stays empty; adding one would turn it into the root folder.
std::string Folder(const char* key, const std::string& fallback) {
  char text[1024];
  int n = ReadSetting("Quorin", key, fallback.c_str(), text, sizeof text);
  std::string folder(text, static_cast<size_t>(n > 0 ? n : 0));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string Text(const char* key, const char* fallback) {
  char text[1024];
  int n = ReadSetting("Quorin", key, fallback, text, sizeof text);
  return std::string(text, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

WebSettings ReadWebSettings(std::string* error) {
  WebSettings s;
  int failed = BeginSettingsSnapshot();
  if (failed != 0 && error) *error = SettingsFilePath(SettingsScope::kMachine) + ": " + strerror(failed);
  int port = ReadSettingInt("Quorin", "WebPort", 0);
  // 70000 or -1 becomes 0, which leaves the panel off.
  s.port = port >= 0 && port <= 65535 ? port : 0;
  s.address = Text("WebAddress", "127.0.0.1");
  s.certificate = Text("WebCertificate", "");
  s.key = Text("WebKey", "");
  // The server's own default: its program folder.
  char own[1024];
  int n = ModuleDirectory(own, sizeof own);
  s.data_dir = Folder("Directory", std::string(own, static_cast<size_t>(n > 0 ? n : 0)));
  // Needs data_dir, its default, to be set already.
  s.log_dir = Folder("LogDir", s.data_dir);
  int minutes = ReadSettingInt("Quorin", "WebSessionMinutes", 30);
  // 0 or 1441 minutes falls back to 30, so 1800 seconds.
  s.session_seconds = (minutes >= 1 && minutes <= 24 * 60 ? minutes : 30) * 60;
  // Tests shorten it to see sessions end.
  if (const char* seconds = getenv("VELTRIN_WEB_SESSION_SECONDS"); seconds && atoi(seconds) > 0) {
    s.session_seconds = atoi(seconds);
  }
  EndSettingsSnapshot();
  return s;
}
