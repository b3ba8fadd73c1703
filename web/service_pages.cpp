#include <mutex>

#include "common/server_settings.h"
#include "panel/control_client.h"
#include "web/list_params.h"
#include "web/service_run.h"
#include "web/web_pages.h"

namespace {

constexpr int kServiceTimeoutMs = 8000;

std::string MenuText(const WebTexts& t, const char* key, const char* fallback) {
  return Escape(Text(t, "Menu", key, fallback));
}

// The state, the buttons for administrators and, after a run, its result.
void SendService(WebRequest& request, const std::string& result_html) {
  const WebTexts& t = request.texts;
  ServerSettings settings = {};
  int status;
  {
    auto control = LockControl();
    status = QueryServer(kCmdReadSettings, 0, nullptr, sizeof settings, &settings, sizeof settings);
  }
  std::string body = result_html;
  const std::string ran_value = FormValue(request.http, "ran");
  std::string_view ran = ReadServiceVerb(ran_value);
  if (FormValue(request.http, "done") == "1" && !ran.empty()) {
    body += "<p class=\"notice\" id=\"done\">" +
            (ran == "start" ? MenuText(t, "START", "Activate") : MenuText(t, "STOP", "Terminate")) + ": " +
            Escape(Text(t, "Web", "RANOK", "the service manager reported success.")) + "</p>";
  }
  if (status < 0) {
    body += "<p id=\"state\" data-state=\"down\">" + Escape(ServerDownText(t)) + "</p>";
  } else {
    body += "<p id=\"state\" data-state=\"up\">" + Escape(Text(t, "Strings", "READY", "Ready on Port")) + " " +
            std::to_string(static_cast<unsigned>(settings.Port)) + "</p>";
  }
  if (request.session.admin) {
    const std::string csrf = CsrfField(request.session);
    body += "<form class=\"inline\" method=\"post\" action=\"/service/start\">" + csrf + "<button id=\"activate\">" +
            MenuText(t, "START", "Activate") + "</button></form><form class=\"inline\" method=\"post\" " +
            "action=\"/service/stop\">" + csrf + "<button id=\"terminate\">" + MenuText(t, "STOP", "Terminate") +
            "</button></form>";
  }
  body += "<p><a href=\"/service\" id=\"reload\">&#8635;</a></p>";
  SendPage(request, MenuText(t, "SERVICE", "Service"), body);
}

void Run(WebRequest& request, const char* verb) {
  // One run at a time: a second press waits instead of racing the first.
  static std::mutex running;
  std::lock_guard<std::mutex> one(running);
  const std::string program = SystemctlProgram();
  ProgramResult result = RunProgram({program, verb, "DNSserver"}, kServiceTimeoutMs);
  // A reconnect after the restart, not a stale connection to the old server.
  {
    auto control = LockControl();
    CloseServerConnection();
  }
  if (result.started && !result.timed_out && result.exit_code == 0) {
    return SeeOther(request, std::string("/service?done=1&ran=") + verb);
  }
  const WebTexts& t = request.texts;
  auto with_number = [](std::string text, long number) {
    size_t mark = text.find("%d");
    if (mark != std::string::npos) text.replace(mark, 2, std::to_string(number));
    return text;
  };
  std::string what = program + " " + verb + " DNSserver: ";
  if (!result.started) {
    what += Text(t, "Web", "RANNOT", "could not be run.");
  } else if (result.timed_out) {
    what += with_number(Text(t, "Web", "RANLONG", "no result after %d seconds; stopped."), kServiceTimeoutMs / 1000);
  } else if (result.exit_code < 0) {
    what += Text(t, "Web", "RANSIGNAL", "ended by a signal.");
  } else {
    what += with_number(Text(t, "Web", "RANFAIL", "failed with exit code %d."), result.exit_code);
  }
  std::string html = "<p class=\"error\" id=\"service-error\">" + Escape(what) + "</p>";
  if (!result.output.empty()) html += "<pre id=\"output\">" + Escape(result.output) + "</pre>";
  request.response.status = 502;
  SendService(request, html);
}

}  // namespace

void AddServicePages(WebApp& app) {
  app.View("/service", [](WebRequest& request) { SendService(request, ""); });
  app.Change("/service/start", [](WebRequest& request) { Run(request, "start"); });
  app.Change("/service/stop", [](WebRequest& request) { Run(request, "stop"); });
}
