#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "panel/control_client.h"
#include "web/settings_forms.h"
#include "web/web_input.h"
#include "web/web_pages.h"

namespace {

constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr size_t kFindReplyLength = kControlHeaderSize + 8 + sizeof(LogFindData);
constexpr int kFileLimit = 4096;
// What one page shows and reads: the last matches, out of at most this many
// lines, within this time; other pages get the control socket in between.
constexpr size_t kShownLines = 2000;
constexpr size_t kReadLines = 500000;
constexpr size_t kLinesPerTurn = 1000;
constexpr auto kReadTime = std::chrono::seconds(20);
constexpr size_t kQueryMax = 200;

void AddFoundName(const ControlMessage& m, std::vector<std::string>* names) {
  LogFindData data;
  memcpy(&data, m.Payload + 8, sizeof data);
  if ((data.Attributes & kDirectoryAttribute) != 0) return;
  names->emplace_back(data.FileName, strnlen(data.FileName, sizeof data.FileName));
}

// Under the control lock: the log files the server lists (commands 41-43).
std::vector<std::string> ListLogFiles() {
  std::vector<std::string> names;
  ControlMessage& m = ControlBuffer();
  m.Code = kCmdFindFirstLog;
  m.Size = 0;
  static const char kPattern[] = "dns*.log";
  memcpy(m.Payload, kPattern, sizeof kPattern);
  long r = ServerTransact(kControlHeaderSize + sizeof kPattern);
  if (r != static_cast<long>(kFindReplyLength) || m.Code != kControlOk) return names;
  const uint64_t search = ReadHandleWord(m.Payload);
  if (search == ~uint64_t{0}) return names;
  AddFoundName(m, &names);
  for (int i = 0; i < kFileLimit; i++) {
    r = SendHandleCommand(kCmdFindNextLog, 8, search);
    if (r != static_cast<long>(kFindReplyLength) || m.Code != kControlOk || m.Size == 0) break;
    AddFoundName(m, &names);
  }
  SendHandleCommand(kCmdFindCloseLog, 8, search);
  return names;
}

uint64_t OpenServerLog(const std::string& name) {
  ControlMessage& m = ControlBuffer();
  if (name.empty() || name.size() + 3 > sizeof m.Payload) return 0;
  m.Code = kCmdOpenLog;
  m.Size = 0;
  memcpy(m.Payload, name.data(), name.size());
  memcpy(m.Payload + name.size(), "\0r\0", 3);
  const long r = ServerTransact(kControlHeaderSize + name.size() + 3);
  if (r != 16 || m.Code != kControlOk) return 0;
  return ReadHandleWord(m.Payload);
}

bool ReadServerLogLine(uint64_t stream, std::string* line) {
  const long r = SendHandleCommand(kCmdReadLogLine, 0, stream);
  const ControlMessage& m = ControlBuffer();
  if (r < static_cast<long>(kControlHeaderSize) || m.Code != kControlOk || m.Size == 0) return false;
  const char* text = reinterpret_cast<const char*>(m.Payload);
  line->assign(text, strnlen(text, static_cast<size_t>(r) - kControlHeaderSize));
  // Only a line feed goes, as in the panel's viewer.
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return true;
}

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
  if (stream == 0) return reading;
  reading.opened = true;
  const auto deadline = std::chrono::steady_clock::now() + kReadTime;
  std::string line;
  for (;;) {
    if (reading.read >= kReadLines || std::chrono::steady_clock::now() > deadline) {
      reading.whole = false;
      break;
    }
    if (!ReadServerLogLine(stream, &line)) break;
    matches->Add(std::move(line));
    if (++reading.read % kLinesPerTurn == 0) {
      control.unlock();
      control.lock();
    }
  }
  SendHandleCommand(kCmdCloseLog, 0, stream);
  return reading;
}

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
      if (answered) names = ListLogFiles();
    }
    const std::string today = TodaysLogFileName(time(nullptr), settings.CreateLog == 1);
    if (std::find(names.begin(), names.end(), today) == names.end()) names.push_back(today);
    std::sort(names.begin(), names.end());

    std::string file = today;
    std::string query;
    std::string file_error, query_error;
    if (request.http.has_param("file")) {
      std::string chosen;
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
    if (!answered)
      body += "<p class=\"notice\">" + Strings(request, "ERROR_PIPE", "DNS Server service not active") + "</p>";
    body += "<form method=\"get\" action=\"/log\"><div class=\"field\"><label for=\"file\">" +
            Escape(Text(request.texts, "Control", "FILE", "File:")) + "</label><select id=\"file\" name=\"file\">";
    for (const std::string& name : names)
      body += "<option value=\"" + Escape(name) + "\"" + (name == file ? " selected" : "") + ">" + Escape(name) +
              "</option>";
    body += "</select>";
    if (!file_error.empty()) body += "<p class=\"error\" id=\"file-error\">" + file_error + "</p>";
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
        if (matches.cut() > 0)
          body += "<p class=\"notice\" id=\"cut\">" +
                  Strings(request, "WEB_LOGCUT", "Only the last matching lines are shown:") + " " +
                  std::to_string(matches.lines().size()) + " / " +
                  std::to_string(matches.lines().size() + matches.cut()) + "</p>";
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
