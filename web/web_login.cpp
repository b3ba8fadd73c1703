/*
 * Shows the login form and turns a correct password into a session cookie. A login post passes the
 * throttle, then the password check, and its outcome updates the throttle before a session is
 * opened; refusals show the form again with a message. Logout closes the session if the form
 * carries its token. The post handlers keep a reference to state, so it must outlive the server's
 * use of them.
 */
#include <cstdio>
#include <ctime>

#include "web/web_accounts.h"
#include "web/web_pages.h"

namespace {

constexpr char kCookie[] = "veltrin_session";

// The title, labels, message and user name pass through Escape, since they come from a language
// file or the request and land in markup. The status is not touched, so a handler sets 401 or 429
// itself. The typed user name is filled in again, the password is not.
void SendLoginPage(const httplib::Request& http, httplib::Response& response, const std::string& message,
                   const std::string& user) {
  const WebTexts& t = TextsFor(http.get_header_value("Accept-Language"));
  std::string title = Text(t, "Common", "Title", "Veltrin DNS Server");
  std::string html =
      "<!DOCTYPE html><html lang=\"" + t.lang +
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>" +
      Escape(title) +
      "</title><style>body{font:15px/1.4 sans-serif;margin:0;background:#f6f7f9}"
      "main{max-width:22em;margin:3em auto;padding:1em;background:#fff;border:1px solid #ccd}"
      "label{display:block;margin:.6em 0 .2em}input{width:100%;padding:.4em;font-size:1em;box-sizing:border-box}"
      "button{margin-top:1em;padding:.5em 1.2em;font-size:1em}.error{color:#b00}</style></head><body><main><h1>" +
      Escape(title) + "</h1>" +
      (message.empty() ? "" : "<p class=\"error\" id=\"login-error\">" + Escape(message) + "</p>") +
      "<form method=\"post\" action=\"/login\"><label for=\"user\">" + Escape(Text(t, "Web", "USER", "User")) +
      "</label><input id=\"user\" name=\"user\" "
      "autocomplete=\"username\" value=\"" +
      Escape(user) + "\"><label for=\"password\">" + Escape(Text(t, "Web", "PASSWORD", "Password")) +
      "</label>"
      "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\">"
      "<button id=\"login\" type=\"submit\">" +
      Escape(Text(t, "Web", "LOGIN", "Log in")) + "</button></form></main></body></html>";
  response.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

void AddLoginPages(httplib::Server& server, WebState& state) {
  server.Get("/login",
             [](const httplib::Request& http, httplib::Response& response) { SendLoginPage(http, response, "", ""); });
  server.Post("/login", [&state](const httplib::Request& http, httplib::Response& response) {
    // One reading of the clock serves the throttle and the new session, so their times agree.
    int64_t now = static_cast<int64_t>(time(nullptr));
    const std::string& client = http.remote_addr;
    std::string user = FormValue(http, "user");
    // Asked before the password is checked: during the wait even a correct password is refused,
    // and the attempt is not counted, so it does not lengthen the wait.
    int64_t wait = LoginWaitSeconds(state.throttle, client, now);
    if (wait > 0) {
      response.status = 429;
      response.set_header("Retry-After", std::to_string(wait));
      std::string text = Text(TextsFor(http.get_header_value("Accept-Language")), "Web", "WAIT",
                              "Too many failed logins from this address: try again in %d s.");
      size_t mark = text.find("%d");
      // The text may come from a language file, so it is not used as a format string. With a wait
      // of 8 the %d becomes 8; a translation without %d is shown as it is.
      if (mark != std::string::npos) text.replace(mark, 2, std::to_string(wait));
      return SendLoginPage(http, response, text, user);
    }
    WebRole role = CheckLogin(user, FormValue(http, "password"));
    if (role == WebRole::kRefused) {
      NoteLoginFailure(state.throttle, client, now);
      fprintf(stderr, "web panel: failed login from %s\n", client.c_str());
      response.status = 401;
      return SendLoginPage(
          http, response,
          Text(TextsFor(http.get_header_value("Accept-Language")), "Web", "BADLOGIN", "Wrong user name or password."),
          user);
    }
    // Clears the count, so earlier mistakes do not slow the next login from this address.
    NoteLoginSuccess(state.throttle, client);
    // A role other than kRefused and kAdmin arrives here as view mode, with admin false.
    WebSession session = OpenSession(state.sessions, user, role == WebRole::kAdmin, now);
    fprintf(stderr, "web panel: %s logged in from %s%s\n", user.c_str(), client.c_str(),
            role == WebRole::kAdmin ? "" : " (view mode)");
    // Secure limits the cookie to HTTPS, HttpOnly hides it from scripts, and SameSite=Strict keeps
    // it off requests from other sites. Max-Age is in seconds: 1800 for 30 minutes.
    response.set_header("Set-Cookie", std::string(kCookie) + "=" + session.id +
                                          "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" +
                                          std::to_string(int64_t{state.settings.session_seconds}));
    // 303 has the browser fetch the next page with GET, so a reload does not post the password
    // again.
    response.status = 303;
    response.set_header("Location", "/records");
  });
  server.Post("/logout", [&state](const httplib::Request& http, httplib::Response& response) {
    std::string id = CookieValue(http.get_header_value("Cookie"), kCookie);
    // An unknown, expired or empty id gives no session; there is then nothing to close, and the
    // browser still ends at the login page.
    std::optional<WebSession> session =
        FindSession(state.sessions, id, static_cast<int64_t>(time(nullptr)), int64_t{state.settings.session_seconds});
    // Without its token a logout could be forced on a user from another site.
    if (session && SameSecret(FormValue(http, "csrf"), session->csrf)) CloseSession(state.sessions, id);
    // Name and Path must match those of the login cookie for the browser to drop it.
    response.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    response.status = 303;
    response.set_header("Location", "/login");
  });
}
