// The web panel's request plumbing: every page but the login one needs a
// session; every change needs an administrator's session and its CSRF token.
// Pages are registered through WebApp so no page can skip those checks.
#pragma once
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "web/web_sessions.h"
#include "web/web_settings.h"
#include "web/web_texts.h"

struct WebRequest {
  const httplib::Request& http;
  httplib::Response& response;
  const WebSession& session;
  const WebTexts& texts;
};

using PageHandler = std::function<void(WebRequest&)>;

struct WebState {
  WebSettings settings;
  Guarded<SessionTable> sessions;
  Guarded<LoginThrottle> throttle;
};

class WebApp {
 public:
  WebApp(httplib::Server& server, WebState& state) : server_(server), state_(state) {}
  // A page every logged-in user may see (GET).
  void View(const std::string& path, PageHandler handler);
  // A change (POST): refused with 403, the handler not called, unless the
  // session is an administrator's and the form's "csrf" is its token.
  void Change(const std::string& path, PageHandler handler);
  WebState& state() { return state_; }

 private:
  httplib::Server& server_;
  WebState& state_;
};

// The panel speaks to the server through one control-socket connection
// (panel/control_client.h), used by one request at a time.
std::unique_lock<std::mutex> LockControl();

// HTML text with <, >, &, " and ' escaped.
std::string Escape(std::string_view text);
// A hidden form field with the session's CSRF token.
std::string CsrfField(const WebSession& session);
// The whole page: head (viewport for narrow screens), the menu (change
// entries only for administrators), the title and the body.
void SendPage(WebRequest& request, std::string_view title, std::string_view body);
// 303 to a page of the panel (path starts with '/').
void SeeOther(WebRequest& request, const std::string& path);
// What a page says when the server does not answer on its control socket.
std::string ServerDownText(const WebTexts& texts);
// After the change that led to the page (?done=1): its notice, else empty.
std::string DoneNotice(const WebRequest& request);
// A form value, or empty.
std::string FormValue(const httplib::Request& request, const std::string& name);
