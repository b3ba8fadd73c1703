/*
 * Wraps page handlers in the checks each request must pass and builds the HTML around their
 * output. View and Change register a handler with the HTTP server; on each request they look up
 * the session from the cookie, refuse or redirect if a check fails, drop a closed server
 * connection, and only then call the handler. Handlers answer through SendPage or SeeOther, and
 * take LockControl themselves while they talk to the server. The helpers for escaping, form values
 * and notices serve those handlers.
 */
#include "web/web_app.h"

#include <ctime>

#include "panel/control_client.h"
#include "web/web_accounts.h"

namespace {

constexpr char kCookie[] = "veltrin_session";

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// The session comes back by value, so a handler works on its own copy for the length of the
// request. An absent or unknown cookie gives no session.
std::optional<WebSession> SessionOf(WebState& state, const httplib::Request& request) {
  std::string id = CookieValue(request.get_header_value("Cookie"), kCookie);
  return FindSession(state.sessions, id, Now(), int64_t{state.settings.session_seconds});
}

// A bare page without menu or user name, since it must also work when there is no session.
void SendRefusal(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(
      "<!DOCTYPE html><html><body><p>" + Escape(text) + "</p><p><a href=\"/\">&#8617;</a></p></body></html>",
      "text/html; charset=utf-8");
}

struct MenuEntry {
  const char* path;
  const char* key;
  const char* fallback;
  bool change;  // shown to administrators only
};

// The order here is the order in the menu. No path may be the beginning of another, or SendPage
// would mark both as the current page.
constexpr MenuEntry kMenu[] = {
    {"/records", "DATABASE", "Database", false},
    {"/cache", "CACHE", "Cache", false},
    {"/blocks", "BLOCKED", "Blocked Domains", false},
    {"/domain", "DOMAIN", "Local Domain", false},
    {"/preferences", "MENU", "Preferences", false},
    {"/access", "SECURITY", "Security", false},
    {"/log", "LOG", "View Log", false},
    {"/statistics", "STATISTICS", "Statistics", false},
    {"/service", "SERVICE", "Service", true},
};

// Sent inside every full page, so no second request is needed for it. The class "on" is the one
// SendPage gives the current menu entry.
constexpr char kStyle[] =
    "*{box-sizing:border-box}body{font:15px/1.4 sans-serif;margin:0;color:#222;background:#f6f7f9}"
    "header{background:#234;color:#fff;padding:.4em .8em;display:flex;flex-wrap:wrap;align-items:center;gap:.3em 1em}"
    "header b{margin-right:auto}header a{color:#fff}nav{display:flex;flex-wrap:wrap;gap:.2em;padding:.4em .6em;"
    "background:#dde3ea}nav a{padding:.3em .6em;border-radius:4px;color:#123;text-decoration:none}"
    "nav a.on{background:#fff;font-weight:bold}main{padding:.6em .8em;max-width:70em}"
    "h1{font-size:1.3em;margin:.3em 0 .6em}.scroll{overflow-x:auto}table{border-collapse:collapse;width:100%;"
    "background:#fff}th,td{text-align:left;padding:.3em .5em;border-bottom:1px solid #ddd;word-break:break-all}"
    "th{background:#eef}form.inline{display:inline}label{display:block;margin:.5em 0 .2em}"
    "input[type=text],input[type=password],input[type=number],select{width:100%;max-width:26em;padding:.35em;"
    "font-size:1em}button,input[type=submit]{padding:.4em .9em;font-size:1em;margin:.4em .3em .4em 0}"
    ".error{color:#b00;font-size:.9em;margin:.1em 0}.notice{background:#ffd;padding:.4em .6em;border:1px solid #cc8}"
    ".field{margin-bottom:.6em}fieldset{border:1px solid #ccd;margin:.6em 0;padding:.4em .8em;background:#fff}"
    "@media(max-width:480px){th,td{padding:.25em .3em;font-size:.9em}}";

}  // namespace

std::unique_lock<std::mutex> LockControl() {
  // Created on the first call and shared by all callers. The lock is moved out to the caller and
  // lasts as long as the returned object. The mutex is not recursive: a thread that holds it must
  // not call LockControl again.
  static std::mutex control;
  return std::unique_lock<std::mutex>(control);
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the '&' of an added entity is not escaped again. Escaping a text
  // twice does show: "<" becomes "&lt;" and then "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Other bytes pass unchanged, so UTF-8 text stays whole.
        out += c;
    }
  }
  return out;
}

std::string CsrfField(const WebSession& session) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + Escape(session.csrf) + "\">";
}

std::string FormValue(const httplib::Request& request, const std::string& name) {
  return request.has_param(name.c_str()) ? request.get_param_value(name.c_str()) : std::string();
}

std::string ServerDownText(const WebTexts& texts) {
  return Text(texts, "Strings", "ERROR_PIPE", "DNS Server service not active");
}

std::string DoneNotice(const WebRequest& request) {
  // The notice depends on the address alone, so reloading the same address shows it again.
  if (FormValue(request.http, "done") != "1") return "";
  return "<p class=\"notice\" id=\"done\">" +
         Escape(Text(request.texts, "Strings", "DONE", "The change has been made.")) + "</p>";
}

// The title is escaped here but the body goes out as it is, so a handler must escape whatever text
// it puts into the body.
void SendPage(WebRequest& request, std::string_view title, std::string_view body) {
  const WebTexts& t = request.texts;
  std::string menu;
  for (const MenuEntry& e : kMenu) {
    // This only shapes the menu; the right to change something is checked in Change.
    if (e.change && !request.session.admin) continue;
    // True when the request path starts with the entry's path, so a page at "/records/x" would
    // mark "/records".
    bool on = request.http.path.rfind(e.path, 0) == 0;
    menu += std::string("<a href=\"") + e.path + "\"" + (on ? " class=\"on\"" : "") + ">" +
            Escape(Text(t, "Menu", e.key, e.fallback)) + "</a>";
  }
  std::string html =
      "<!DOCTYPE html><html lang=\"" + t.lang +
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>" +
      Escape(title) + " - " + Escape(Text(t, "Common", "Title", "Veltrin DNS Server")) + "</title><style>" + kStyle +
      "</style></head><body><header><b>" + Escape(Text(t, "Common", "Title", "Veltrin DNS Server")) + "</b><span>" +
      Escape(request.session.user) +
      (request.session.admin ? "" : " " + Escape(Text(t, "Web", "VIEWONLY", "(view only)"))) +
      "</span><form class=\"inline\" method=\"post\" action=\"/logout\">" + CsrfField(request.session) +
      "<button id=\"logout\">" + Escape(Text(t, "Web", "LOGOUT", "Log out")) + "</button></form></header><nav>" + menu +
      "</nav><main><h1>" + Escape(title) + "</h1>" + std::string(body) + "</main></body></html>";
  request.response.set_content(html, "text/html; charset=utf-8");
}

void SeeOther(WebRequest& request, const std::string& path) {
  // After a 303 the browser fetches the new page with GET, so reloading it does not send the form
  // again.
  request.response.status = 303;
  request.response.set_header("Location", path);
}

void WebApp::View(const std::string& path, PageHandler handler) {
  // Capturing this reference instead of the member keeps the handler independent of the WebApp
  // object. The WebState itself must live as long as the server handles requests.
  WebState& state = state_;
  server_.Get(path, [&state, handler](const httplib::Request& http, httplib::Response& response) {
    std::optional<WebSession> session = SessionOf(state, http);
    if (!session) {
      // A page request without a session is sent to the login page, while Change answers 403
      // instead.
      response.status = 303;
      response.set_header("Location", "/login");
      return;
    }
    {
      // The lock ends with this block, before the handler runs. Held any longer, it would deadlock
      // with a handler that calls LockControl, as the statistics page does.
      auto control = LockControl();
      DropClosedServerConnection();
    }
    // WebRequest holds references, among them one to the local session, so a handler must not keep
    // it after returning.
    WebRequest request{http, response, *session, TextsFor(http.get_header_value("Accept-Language"))};
    handler(request);
  });
}

void WebApp::Change(const std::string& path, PageHandler handler) {
  WebState& state = state_;
  server_.Post(path, [&state, handler](const httplib::Request& http, httplib::Response& response) {
    std::optional<WebSession> session = SessionOf(state, http);
    const WebTexts& t = TextsFor(http.get_header_value("Accept-Language"));
    // The session comes first because the next two checks read its token and its admin flag.
    if (!session)
      return SendRefusal(response, 403, Text(t, "Web", "NOSESSION", "Your session has ended. Log in again."));
    // A missing "csrf" field reads as empty text and is compared like any other value.
    if (!SameSecret(FormValue(http, "csrf"), session->csrf)) {
      return SendRefusal(response, 403,
                         Text(t, "Web", "BADTOKEN", "The form is out of date. Reload the page and try again."));
    }
    // Viewers have a token too, as SendPage puts one into their logout form, so a matching token
    // alone does not permit a change.
    if (!session->admin) {
      return SendRefusal(response, 403,
                         Text(t, "Web", "VIEWMODE", "View mode: this account may not change the server."));
    }
    {
      auto control = LockControl();
      DropClosedServerConnection();
    }
    WebRequest request{http, response, *session, TextsFor(http.get_header_value("Accept-Language"))};
    handler(request);
  });
}
