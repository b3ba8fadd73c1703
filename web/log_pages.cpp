/*
 * Serves /log, a page that lists the server's log files and shows the last matching lines of one
 * of them. The handler first gets the settings and file names under the control lock, lets it go
 * and checks the two query parameters. It then writes the form, and only if the server answered
 * and both parameters were good does it call ReadLog. That takes the lock anew and feeds the file
 * line by line into a LogMatches, from which the page is filled.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "panel/control_client.h"
#include "panel/log_requests.h"
#include "web/settings_forms.h"
#include "web/web_input.h"
#include "web/web_pages.h"

namespace {

constexpr size_t kFileLimit = 4096;
// What one page shows and reads: the last matches, out of at most this many
// lines, within this time; other pages get the control socket in between.
constexpr size_t kShownLines = 2000;
constexpr size_t kReadLines = 500000;
constexpr size_t kLinesPerTurn = 1000;
constexpr auto kReadTime = std::chrono::seconds(20);
// Used for the input's maxlength and for the check on arrival. The fallback error text names 200
// too, so change them together.
constexpr size_t kQueryMax = 200;

// Only a line feed goes, as in the panel's viewer.
bool ReadLineWithoutFeed(uint64_t stream, std::string* line) {
  if (!ReadServerLogLine(stream, line)) return false;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return true;
}

// When opened is false the other two fields say nothing. read counts the lines taken from the
// file, whether they matched or not.
struct Reading {
  bool opened = false;
  bool whole = true;  // every line of the file was read
  size_t read = 0;
};

// The file's lines into matches, taking the control lock a turn at a time;
// the stream is closed on every way out.
Reading ReadLog(const std::string& name, LogMatches* matches) {
  Reading reading;
  auto control = LockControl();
  const uint64_t stream = OpenServerLog(name);
  // There is no stream to close yet, so this early return skips CloseServerLog.
  if (stream == 0) return reading;
  reading.opened = true;
  // A steady clock is not moved by changes to the system time. Time spent waiting for the lock
  // between turns counts towards the limit as well.
  const auto deadline = std::chrono::steady_clock::now() + kReadTime;
  std::string line;
  for (;;) {
    if (reading.read >= kReadLines || std::chrono::steady_clock::now() > deadline) {
      reading.whole = false;
      break;
    }
    // A failed read is taken as the end of the file, so whole stays true.
    if (!ReadLineWithoutFeed(stream, &line)) break;
    matches->Add(std::move(line));
    if (++reading.read % kLinesPerTurn == 0) {
      control.unlock();
      control.lock();
    }
  }
  CloseServerLog(stream);
  return reading;
}

// The result is already escaped and goes straight into markup; escaping it again would show
// entities as text.
std::string Strings(WebRequest& request, const char* key, const char* fallback) {
  return Escape(Text(request.texts, "Strings", key, fallback));
}

}  // namespace

void AddLogPages(WebApp& app) {
  app.View("/log", [](WebRequest& request) {
    ServerSettings settings = {};
    std::vector<std::string> names;
    bool answered;
    {
      auto control = LockControl();
      answered = QueryServer(kCmdReadSettings, 0, nullptr, sizeof settings, &settings, sizeof settings) == 1;
      if (answered) {
        bool found;
        names = ListServerLogFiles(&found, kFileLimit);
      }
    }
    // Without an answer settings is still all zero, so CreateLog == 1 is false here.
    const std::string today = TodaysLogFileName(time(nullptr), settings.CreateLog == 1);
    // Added even when the server does not list it, so the default choice is in the menu. If the
    // file does not exist yet, the page ends in the "missing" notice.
    if (std::find(names.begin(), names.end(), today) == names.end()) names.push_back(today);
    std::sort(names.begin(), names.end());

    std::string file = today;
    std::string query;
    std::string file_error, query_error;
    if (request.http.has_param("file")) {
      std::string chosen;
      // A name must have the right form and also be in the list, so an unlisted one does not reach
      // OpenServerLog. On a mismatch file stays at today's name for the menu, and no log is read.
      if (!ReadLogFileName(FormValue(request.http, "file"), &chosen) ||
          std::find(names.begin(), names.end(), chosen) == names.end()) {
        file_error = Strings(request, "WEB_LOGFILE", "Choose one of the listed log files.");
      } else {
        file = chosen;
      }
    }
    if (!ReadPlainField(FormValue(request.http, "q"), kQueryMax, &query)) {
      query_error = Strings(request, "WEB_SEARCH", "At most 200 characters, without control characters.");
    }

    std::string body;
    if (!answered) body += "<p class=\"notice\">" + Escape(ServerDownText(request.texts)) + "</p>";
    body += "<form method=\"get\" action=\"/log\"><div class=\"field\"><label for=\"file\">" +
            Escape(Text(request.texts, "Control", "FILE", "File:")) + "</label><select id=\"file\" name=\"file\">";
    for (const std::string& name : names)
      body += "<option value=\"" + Escape(name) + "\"" + (name == file ? " selected" : "") + ">" + Escape(name) +
              "</option>";
    body += "</select>";
    if (!file_error.empty()) body += "<p class=\"error\" id=\"file-error\">" + file_error + "</p>";
    // The field gets the text as it was sent, not query, so a refused search can be corrected
    // instead of typed again.
    body += "</div><div class=\"field\"><label for=\"q\">" + Strings(request, "WEB_FIND", "Lines containing:") +
            "</label><input type=\"text\" id=\"q\" name=\"q\" maxlength=\"" + std::to_string(kQueryMax) +
            "\" value=\"" + Escape(FormValue(request.http, "q")) + "\">";
    if (!query_error.empty()) body += "<p class=\"error\" id=\"q-error\">" + query_error + "</p>";
    body += "</div><button type=\"submit\" id=\"save\">" + Strings(request, "WEB_SHOW", "Show") + "</button></form>";

    if (answered && file_error.empty() && query_error.empty()) {
      LogMatches matches(query, kShownLines);
      const Reading reading = ReadLog(file, &matches);
      if (!reading.opened) {
        body += "<p class=\"notice\" id=\"missing\">" +
                Strings(request, "WEB_NOLOG", "The server cannot open this log file.") + "</p>";
      } else {
        // With 2500 matches, 2000 are kept and 500 cut, shown as "2000 / 2500".
        if (matches.cut() > 0)
          body += "<p class=\"notice\" id=\"cut\">" +
                  Strings(request, "WEB_LOGCUT", "Only the last matching lines are shown:") + " " +
                  std::to_string(matches.lines().size()) + " / " +
                  std::to_string(matches.lines().size() + matches.cut()) + "</p>";
        // May appear together with the notice above; the lines shown are then the last matches of
        // the part that was read.
        if (!reading.whole)
          body += "<p class=\"notice\" id=\"partial\">" +
                  Strings(request, "WEB_LOGPART", "The file is longer than one page reads; lines read:") + " " +
                  std::to_string(reading.read) + "</p>";
        body += "<div class=\"scroll\"><pre id=\"log\">";
        for (const std::string& line : matches.lines()) body += Escape(line) + "\n";
        body += "</pre></div>";
      }
    }
    SendPage(request, Text(request.texts, "Strings", "PROTOCOL", "Log"), body);
  });
}
