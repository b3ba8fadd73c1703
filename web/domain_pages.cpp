/*
 * Serves the page for the zone's header: GET /domain shows it, POST /domain saves an edited one
 * and POST /domain/refresh asks the server to start a transfer. A handler ends either in a
 * redirect to /domain?done=1 or in ShowDomain, which renders the same rows as inputs or as plain
 * cells, depending on the user and the server's state. What ShowDomain needs from the server is
 * collected by ReadDomain. The control lock is held just for the exchange with the server, not
 * while HTML is built.
 */
#include <cstring>
#include <ctime>

#include "common/server_settings.h"
#include "common/zone_header.h"
#include "panel/control_client.h"
#include "web/record_form.h"
#include "web/web_pages.h"

namespace {

std::string S(const WebRequest& request, const char* key, const char* fallback) {
  return Text(request.texts, "Strings", key, fallback);
}

std::string C(const WebRequest& request, const char* key, const char* fallback) {
  return Text(request.texts, "Control", key, fallback);
}

// The text is escaped here but the id is not, so pass a constant: "save" gives the element id
// "save-error".
std::string ErrorLine(const std::string& id, const std::string& text) {
  return "<p class=\"error\" id=\"" + id + "-error\">" + Escape(text) + "</p>";
}

// header holds the server's data only when read is 1. A negative read is shown as the server being
// down. secondary stays false when the settings could not be read.
struct DomainState {
  int read = -1;  // as QueryServer for the header
  ZoneHeader header{};
  bool secondary = false;
};

DomainState ReadDomain() {
  DomainState state;
  ServerSettings settings = {};
  // One lock covers both queries, so no other page's exchange comes between them. It is released
  // on return.
  auto control = LockControl();
  state.read = QueryServer(kCmdReadZoneHeader, 0, nullptr, sizeof(ZoneHeader), &state.header, sizeof state.header);
  if (QueryServer(kCmdReadSettings, 0, nullptr, sizeof settings, &settings, sizeof settings) == 1)
    state.secondary = settings.Primary != 0;
  return state;
}

// The dialog's "loaded:" line: a secondary's last transfer, else the last
// load of the zone file.
std::string LoadedLine(const ZoneHeader& header, bool secondary) {
  // RefreshedAt 0 means there is no transfer time to show, so a secondary then falls back to the
  // load time. The suffix in the text tells which of the two was used.
  const bool transferred = secondary && header.RefreshedAt != 0;
  time_t when = static_cast<time_t>(transferred ? header.RefreshedAt : header.LoadedAt);
  struct tm local;
  char text[128];
  // A zero time, a failed conversion and a text that does not fit all give an empty string, so the
  // page keeps its label with nothing after it.
  if (when == 0 || localtime_r(&when, &local) == nullptr ||
      strftime(text, sizeof text, transferred ? "%Y-%m-%d %H:%M:%S (server)" : "%Y-%m-%d %H:%M:%S (db)", &local) == 0)
    return std::string();
  return text;
}

// One line of the form. The id is the input's name, its element id and the field name a
// FieldMessage is matched against. The member pointer lets the same row read from whichever
// DomainFields is passed. number just picks the on-screen keyboard and checks nothing.
struct DomainRow {
  const char* id;
  const char* key;
  const char* fallback;
  std::string DomainFields::*value;
  bool number;
};

// Shown in this order. The ids must stay the names that the POST handler reads.
const DomainRow kRows[] = {
    {"domain", "DOM_NAME", "Local Domain Name:", &DomainFields::domain, false},
    {"server", "DOM_SERVER", "Primary Name server:", &DomainFields::server, false},
    {"mail", "DOM_ADMIN", "Responsible Mail Address:", &DomainFields::mail, false},
    {"serial", "DOM_SERIAL", "Database Version:", &DomainFields::serial, true},
    {"refresh", "DOM_REFRESH", "Refresh Timeout (s):", &DomainFields::refresh, true},
    {"retry", "DOM_RETRY", "Refresh retry (s):", &DomainFields::retry, true},
    {"expire", "DOM_EXPIRES", "Expires after (s):", &DomainFields::expire, true},
};
// Kept apart from kRows because it is shown in the second section, with the load time.
const DomainRow kTtlRow = {"ttl", "TTL", "Lifetime (TTL) (s):", &DomainFields::ttl, true};

// fields are either the server's values or what the user typed. problem is finished HTML and goes
// in unescaped. messages appear only beside inputs, so they are not seen when the page is not
// editable.
void ShowDomain(WebRequest& request, const DomainState& state, const DomainFields& fields,
                const std::vector<FieldMessage>& messages, const std::string& problem) {
  std::string body;
  if (state.read < 0) body += ErrorLine("server", ServerDownText(request.texts));
  // Calls from a POST come after something went wrong, so the notice is left to the GET that
  // follows the redirect.
  if (request.http.method == "GET") body += DoneNotice(request);
  body += problem;
  // A secondary takes its data from the primary: it is refreshed, not edited.
  const bool editable = request.session.admin && !state.secondary && state.read == 1;
  auto row_html = [&](const DomainRow& row) {
    const std::string label = C(request, row.key, row.fallback);
    const std::string& value = fields.*row.value;
    if (!editable) return "<tr><th>" + Escape(label) + "</th><td id=\"" + row.id + "\">" + Escape(value) + "</td></tr>";
    std::string errors;
    for (const FieldMessage& m : messages)
      if (m.field == row.id) errors += ErrorLine(row.id, S(request, m.key, m.fallback));
    // The first literal is made a std::string because row.id is a plain pointer, and two pointers
    // cannot be added.
    return std::string("<div class=\"field\"><label for=\"") + row.id + "\">" + Escape(label) +
           "</label><input type=\"text\" inputmode=\"" + (row.number ? "numeric" : "text") + "\" id=\"" + row.id +
           "\" name=\"" + row.id + "\" value=\"" + Escape(value) + "\">" + errors + "</div>";
  };
  const std::string loaded = "<p>" + Escape(C(request, "LOADED", "loaded:")) + " <span id=\"loaded\">" +
                             Escape(state.read == 1 ? LoadedLine(state.header, state.secondary) : std::string()) +
                             "</span></p>";
  const std::string settings_title = Escape(C(request, "SETTINGS", "Domain Settings"));
  const std::string entries_title = Escape(C(request, "ENTRIES", "Database entries"));
  if (editable) {
    body += "<form method=\"post\" action=\"/domain\">" + CsrfField(request.session) + "<fieldset><legend>" +
            settings_title + "</legend>";
    for (const DomainRow& row : kRows) body += row_html(row);
    body += "</fieldset><fieldset><legend>" + entries_title + "</legend>" + row_html(kTtlRow) + loaded +
            "</fieldset><button id=\"save\">" + Escape(C(request, "OK", "OK")) + "</button></form>";
  } else {
    body += "<h2>" + settings_title + "</h2><div class=\"scroll\"><table id=\"domain-settings\">";
    for (const DomainRow& row : kRows) body += row_html(row);
    body += "</table></div><h2>" + entries_title + "</h2><div class=\"scroll\"><table id=\"domain-entries\">" +
            row_html(kTtlRow) + "</table></div>" + loaded;
    // Does not depend on state.read, so an admin can start a transfer on a secondary whose header
    // could not be read.
    if (request.session.admin && state.secondary)
      body += "<form method=\"post\" action=\"/domain/refresh\">" + CsrfField(request.session) +
              "<button id=\"reload\">" + Escape(C(request, "RELOAD", "Refresh from Primary Server")) +
              "</button></form>";
  }
  if (!messages.empty() || !problem.empty()) request.response.status = 400;
  SendPage(request, S(request, "DOMAIN", "Local Domain"), body);
}

std::string NoSave(const WebRequest& request) {
  return ErrorLine("save", S(request, "NOSAVE", "The server did not take the change."));
}

}  // namespace

void AddDomainPages(WebApp& app) {
  app.View("/domain", [](WebRequest& request) {
    DomainState state = ReadDomain();
    ShowDomain(request, state, state.read == 1 ? FieldsOfHeader(state.header) : DomainFields{}, {}, std::string());
  });

  app.Change("/domain", [](WebRequest& request) {
    // Filled by position, so the order here has to be that of the members of DomainFields.
    const DomainFields fields{FormValue(request.http, "domain"),  FormValue(request.http, "server"),
                              FormValue(request.http, "mail"),    FormValue(request.http, "serial"),
                              FormValue(request.http, "refresh"), FormValue(request.http, "retry"),
                              FormValue(request.http, "expire"),  FormValue(request.http, "ttl")};
    // Read afresh on each POST, since the server's role may have changed after the form was shown.
    DomainState state = ReadDomain();
    if (state.read != 1) return ShowDomain(request, state, fields, {}, std::string());
    // Here the server's values are shown instead of the typed ones, because nothing typed can be
    // kept on a secondary.
    if (state.secondary)
      return ShowDomain(
          request, state, FieldsOfHeader(state.header), {},
          ErrorLine("save", S(request, "SECONDARY", "A secondary server takes its domain from the primary server.")));
    ZoneHeader header;
    // The header that is sent comes from the typed fields by way of this call, not from
    // state.header. A single message is enough to stop the save.
    std::vector<FieldMessage> messages = CheckDomainFields(fields, &header);
    if (!messages.empty()) return ShowDomain(request, state, fields, messages, std::string());
    int r;
    {
      auto control = LockControl();
      r = SendCommand(kCmdSaveZone, sizeof header, &header);
    }
    if (r > 0) return SeeOther(request, "/domain?done=1");
    // Makes ShowDomain print the server-down line and drop the inputs, so NoSave is kept for r ==
    // 0, where the server answered but refused.
    if (r < 0) state.read = -1;
    ShowDomain(request, state, fields, {}, r < 0 ? std::string() : NoSave(request));
  });

  app.Change("/domain/refresh", [](WebRequest& request) {
    int r;
    {
      auto control = LockControl();
      r = SendCommand(kCmdStartTransfer, 0, nullptr);
    }
    if (r > 0) return SeeOther(request, "/domain?done=1");
    DomainState state = ReadDomain();
    // The failed command outweighs a read that worked afterwards: the page then reports the server
    // as down and shows empty fields.
    if (r < 0) state.read = -1;
    ShowDomain(request, state, state.read == 1 ? FieldsOfHeader(state.header) : DomainFields{}, {},
               r < 0 ? std::string() : NoSave(request));
  });
}
