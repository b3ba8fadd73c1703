/*
 * Shows the server's cache as a table and lets an admin remove one entry, clear everything, or
 * follow a link that opens the block form with the name filled in. The view and the failed posts
 * share one renderer, which reads the list again, so an error stands above the current entries.
 * Posts hold the control lock only for their command and redirect to the list on success.
 */
#include <ctime>

#include "common/server_settings.h"
#include "panel/control_client.h"
#include "panel/record_rows.h"
#include "web/list_params.h"
#include "web/web_pages.h"

namespace {

// A query value: everything but letters and digits percent-encoded.
std::string QueryEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The unsigned copy keeps bytes from 128 up positive; where char is signed, such a byte would
    // shift to a negative index into kHex.
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      out += c;
    } else {
      out += '%';
      // High half first, then low: '*' is 0x2A and becomes %2A, '.' is 0x2E and becomes %2E.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The cache list; error is shown above it (a remove that did not happen).
void SendCache(WebRequest& request, const std::string& error) {
  const WebTexts& t = request.texts;
  std::vector<ListRow> rows;
  // Zeroed, so a read that leaves it untouched counts as blocking off and no block links appear.
  ServerSettings settings = {};
  int result;
  {
    auto control = LockControl();
    result = QueryServer(kCmdReadSettings, 0, nullptr, sizeof settings, &settings, sizeof settings);
    // FillRows replaces the result of the settings read, so one test below covers a failure of
    // either step.
    if (result >= 0) result = FillRows(kViewCache, settings, static_cast<uint32_t>(time(nullptr)), &rows);
  }
  const bool admin = request.session.admin;
  std::string body;
  if (!error.empty()) body += "<p class=\"error\" id=\"h-error\">" + Escape(error) + "</p>";
  body += DoneNotice(request);
  if (result < 0) {
    body += "<p class=\"notice\">" + Escape(ServerDownText(t)) + "</p>";
  }
  body += "<p id=\"count\">" + std::to_string(rows.size()) + " " + Escape(Text(t, "Strings", "ENTRIES", "entries")) +
          "</p>";
  if (admin) {
    body += "<form method=\"post\" action=\"/cache/clear\">" + CsrfField(request.session) + "<button id=\"clear\">" +
            Escape(Text(t, "Control", "CACHECLEAR", "Clear Cache")) + "</button></form>";
  }
  body += "<div class=\"scroll\"><table id=\"cache\"><tr><th>" + Escape(Text(t, "Strings", "NAME", "Name")) +
          "</th><th>" + Escape(Text(t, "Strings", "TYPE", "Type")) + "</th><th>" +
          Escape(Text(t, "Strings", "RESOURCE", "Resource")) + "</th><th>" +
          Escape(Text(t, "Strings", "TTL", "TTL (s)")) + "</th>" + (admin ? "<th></th>" : "") + "</tr>";
  // Both labels are looked up and escaped once here, since they repeat in every row.
  const std::string remove = Escape(Text(t, "Strings", "REMOVE", "Remove"));
  const std::string block = Escape(Text(t, "Strings", "BLOCK", "Block Domain"));
  // As in the Qt panel, a cached name can be blocked only while blocking is on.
  const bool can_block = admin && result >= 0 && settings.Blocking != 0;
  for (const ListRow& row : rows) {
    body += "<tr data-name=\"" + Escape(row.name) + "\"><td>" + Escape(row.name) + "</td><td>" + Escape(row.type) +
            "</td><td>" + Escape(row.resource) + "</td><td>" + Escape(row.ttl) + "</td>";
    if (admin) {
      body += "<td><form class=\"inline\" method=\"post\" action=\"/cache/remove\">" + CsrfField(request.session) +
              "<input type=\"hidden\" name=\"h\" value=\"" + std::to_string(row.handle) +
              "\"><button class=\"remove\">" + remove + "</button></form>";
      if (can_block) {
        // The name is encoded for the URL first and for the HTML attribute second. Without the
        // first step a '+' in a name would reach the form as a blank, and a '&' would end the
        // parameter.
        body +=
            " <a class=\"block\" href=\"/blocks/add?domain=" + Escape(QueryEscape(row.name)) + "\">" + block + "</a>";
      }
      body += "</td>";
    }
    body += "</tr>";
  }
  body += "</table></div>";
  SendPage(request, Text(t, "Menu", "CACHE", "Cache"), body);
}

}  // namespace

void AddCachePages(WebApp& app) {
  app.View("/cache", [](WebRequest& request) { SendCache(request, ""); });

  app.Change("/cache/remove", [](WebRequest& request) {
    uint64_t handle = 0;
    // A handle that cannot be read is answered here, before any command goes to the server.
    if (!ReadHandleParam(FormValue(request.http, "h"), &handle)) {
      request.response.status = 400;
      return SendCache(request, Text(request.texts, "Web", "NOENTRY", "No entry was chosen."));
    }
    int r;
    {
      // Released before any answer is built, because SendCache takes the lock itself.
      auto control = LockControl();
      r = RemoveRow(kViewCache, handle);
    }
    if (r < 0) {
      request.response.status = 503;
      return SendCache(request, ServerDownText(request.texts));
    }
    // Expired or cleared meanwhile: the list shown now no longer has it.
    if (r == 0) {
      request.response.status = 409;
      return SendCache(request, Text(request.texts, "Web", "NOLONGER", "That entry is no longer in the list."));
    }
    SeeOther(request, "/cache?done=1");
  });

  app.Change("/cache/clear", [](WebRequest& request) {
    int r;
    {
      auto control = LockControl();
      r = SendCommand(kCmdClearCache, 0, nullptr);
    }
    // Zero counts as failure here, unlike in the remove above: no single entry is named that could
    // have gone meanwhile, so there is no 409 case.
    if (r <= 0) {
      request.response.status = 503;
      return SendCache(request, ServerDownText(request.texts));
    }
    SeeOther(request, "/cache?done=1");
  });
}
