/*
 * Shows the domain and host block lists as HTML tables and takes the posts that add a domain
 * pattern or remove a row. Both lists go through one renderer, which reads the server anew for
 * each page, so an error answer also shows the current rows. A post checks its fields first, then
 * sends its command under the control lock. From there the sign of the result decides: negative
 * answers 503 as server down, zero answers 409 as refused, and a positive one redirects to the
 * list with done=1.
 */
#include <ctime>

#include "common/server_settings.h"
#include "panel/control_client.h"
#include "panel/record_rows.h"
#include "web/list_params.h"
#include "web/web_pages.h"

namespace {

// One of the two block lists; error is shown above it.
void SendBlockList(WebRequest& request, int view, const std::string& error) {
  // The HTTP status is left as the caller set it, so the same rendering serves the plain view and
  // the 400, 409 and 503 answers.
  const WebTexts& t = request.texts;
  std::vector<ListRow> rows;
  // Zeroed, so Blocking has a defined value even when the read brings nothing; read_settings tells
  // such a zero from a real one.
  ServerSettings settings = {};
  int result;
  bool read_settings;
  {
    // One lock spans the settings read and the row walk, so no other holder's command falls
    // between the two. It ends with this block, before the HTML is built.
    auto control = LockControl();
    result = QueryServer(kCmdReadSettings, 0, nullptr, sizeof settings, &settings, sizeof settings);
    read_settings = result > 0;
    if (read_settings) result = FillRows(view, settings, static_cast<uint32_t>(time(nullptr)), &rows);
  }
  const bool admin = request.session.admin;
  const bool domains = view == kViewDomainBlocks;
  std::string body = "<p><a href=\"/blocks\" id=\"domain-list\">" +
                     Escape(Text(t, "Menu", "BLOCKED", "Blocked Domains")) + "</a> | <a href=\"/blocks/hosts\" " +
                     "id=\"host-list\">" + Escape(Text(t, "Strings", "HOSTBLOCKS", "Blocked hosts")) + "</a></p>";
  if (!error.empty()) body += "<p class=\"error\" id=\"h-error\">" + Escape(error) + "</p>";
  body += DoneNotice(request);
  // Both the settings read and FillRows store into result, so a failure of either shows the
  // server-down text, and that takes precedence over the hint that blocking is off.
  if (result < 0) {
    body += "<p class=\"notice\">" + Escape(ServerDownText(t)) + "</p>";
  } else if (read_settings && settings.Blocking == 0) {
    body += "<p class=\"notice\" id=\"blocking-off\">" +
            Escape(Text(t, "Strings", "BLOCKOFF",
                        "Name blocking is off: turn on \"Support name blocking\" in the Preferences.")) +
            "</p>";
  }
  // Only the domain list offers adding; a host row can be removed but not entered by hand.
  if (admin && domains) {
    body += "<p><a href=\"/blocks/add\" id=\"add\">" + Escape(Text(t, "Strings", "BLOCK", "Block Domain")) + "</a></p>";
  }
  if (!domains) {
    body += "<p id=\"hits-only\">" +
            Escape(Text(t, "Strings", "HOSTHITS", "Hosts of the list appear here once they were asked for.")) + "</p>";
  }
  // Counts the rows that were read, so a domain list cut off at the limit reports 4096 here, not
  // its full length.
  body += "<p id=\"count\">" + std::to_string(rows.size()) + " " + Escape(Text(t, "Strings", "ENTRIES", "entries")) +
          "</p>";
  // FillRows stops the domain list there; the rest is not lost, only not shown.
  if (domains && rows.size() >= 4096) body += "<p class=\"notice\" id=\"truncated\">Only the first 4096 are shown.</p>";
  body += std::string("<div class=\"scroll\"><table id=\"") + (domains ? "domain-blocks" : "host-blocks") +
          "\"><tr><th>" + Escape(Text(t, "Strings", "NAME", "Name")) + "</th><th>" +
          Escape(Text(t, "Strings", "HITS", "Hits")) + "</th>" + (admin ? "<th></th>" : "") + "</tr>";
  const std::string remove = Escape(Text(t, "Strings", "REMOVE", "Remove"));
  // This word returns in each remove form, where ReadBlockListParam turns it back into the view,
  // so that the handle is used with the list it was shown in.
  const char* list = domains ? "domain" : "hosts";
  for (const ListRow& row : rows) {
    // In these views the resource text holds the hit count; an empty one is shown as 0.
    body += "<tr data-name=\"" + Escape(row.name) + "\"><td>" + Escape(row.name) + "</td><td>" +
            Escape(row.resource.empty() ? "0" : row.resource) + "</td>";
    if (admin) {
      body += "<td><form class=\"inline\" method=\"post\" action=\"/blocks/remove\">" + CsrfField(request.session) +
              "<input type=\"hidden\" name=\"list\" value=\"" + list + "\"><input type=\"hidden\" name=\"h\" value=\"" +
              std::to_string(row.handle) + "\"><button class=\"remove\">" + remove + "</button></form></td>";
    }
    body += "</tr>";
  }
  body += "</table></div>";
  SendPage(request,
           domains ? Text(t, "Menu", "BLOCKED", "Blocked Domains") : Text(t, "Strings", "HOSTBLOCKS", "Blocked hosts"),
           body);
}

// The value is put back as it was typed, so a refused entry can be corrected in place. On a first
// visit it comes from the domain parameter, which the block links of the cache page fill in.
void SendBlockForm(WebRequest& request, const std::string& value, const std::string& error) {
  const WebTexts& t = request.texts;
  std::string body = "<form method=\"post\" action=\"/blocks/add\">" + CsrfField(request.session) +
                     "<div class=\"field\"><label for=\"domain\">" + Escape(Text(t, "Strings", "NAME", "Name")) +
                     "</label><input type=\"text\" id=\"domain\" name=\"domain\" maxlength=\"260\" value=\"" +
                     Escape(value) + "\">";
  if (!error.empty()) body += "<p class=\"error\" id=\"domain-error\">" + Escape(error) + "</p>";
  // Escaped before the line breaks go in: the other way round the br tags would themselves be
  // escaped and show up as text. The loop below relies on Escape leaving newlines and tabs as they
  // are.
  std::string help = Escape(Text(t, "Strings", "WILDCARD",
                                 "Supported wildcards:\n*\tmatches 0..n characters\n+\tmatches 0..1 "
                                 "characters\n?\tmatches 1 character"));
  std::string shown;
  // Each newline becomes a br tag and each tab a blank, so "+\tmatches" is shown as "+ matches".
  for (char c : help) shown += c == '\n' ? std::string("<br>") : c == '\t' ? std::string(" ") : std::string(1, c);
  body += "<p id=\"wildcards\">" + shown + "</p></div><button id=\"save\">" + Escape(Text(t, "Control", "OK", "OK")) +
          "</button> <a href=\"/blocks\">" + Escape(Text(t, "Control", "CANCEL", "Cancel")) + "</a></form>";
  SendPage(request, Text(t, "Strings", "BLOCK", "Block Domain"), body);
}

// The default branch would also word kNone as a bad name, so callers must rule out kNone first.
std::string FaultText(const WebTexts& t, BlockNameFault fault) {
  switch (fault) {
    case BlockNameFault::kEmpty:
      return Text(t, "Strings", "BLOCKEMPTY", "Enter the name or pattern to block.");
    case BlockNameFault::kTooLong:
      return Text(t, "Strings", "BLOCKLONG", "At most 255 characters.");
    case BlockNameFault::kAddress:
      return Text(t, "Strings", "BLOCKADDR", "An address cannot be blocked here, only a name.");
    default:
      return Text(t, "Strings", "BLOCKTEXT", "Not a name or pattern: no blanks or control characters, no leading #.");
  }
}

}  // namespace

void AddBlockPages(WebApp& app) {
  app.View("/blocks", [](WebRequest& request) { SendBlockList(request, kViewDomainBlocks, ""); });
  app.View("/blocks/hosts", [](WebRequest& request) { SendBlockList(request, kViewHostBlocks, ""); });

  app.View("/blocks/add", [](WebRequest& request) {
    if (!request.session.admin) return SeeOther(request, "/blocks");
    SendBlockForm(request, FormValue(request.http, "domain"), "");
  });

  app.Change("/blocks/add", [](WebRequest& request) {
    // Two texts are kept: value refills the form after an error, while name, the result of
    // ReadBlockNameField, is what goes to the server.
    const std::string value = FormValue(request.http, "domain");
    std::string name;
    BlockNameFault fault = ReadBlockNameField(value, &name);
    if (fault != BlockNameFault::kNone) {
      request.response.status = 400;
      return SendBlockForm(request, value, FaultText(request.texts, fault));
    }
    int r;
    {
      auto control = LockControl();
      // The length includes the terminating zero byte: "ads.*" is sent as 6 bytes.
      r = SendCommand(kCmdAddBlockedDomain, 0, name.c_str(), name.size() + 1);
    }
    if (r < 0) {
      request.response.status = 503;
      return SendBlockForm(request, value, ServerDownText(request.texts));
    }
    // The server refuses a name it has (or a pattern already covers) as the Qt panel reports it.
    if (r == 0) {
      request.response.status = 409;
      return SendBlockForm(request, value,
                           Text(request.texts, "Strings", "EXIST", "An entry with this name already exists."));
    }
    // A redirect rather than a page, so that reloading the browser repeats the view and not the
    // post.
    SeeOther(request, "/blocks?done=1");
  });

  app.Change("/blocks/remove", [](WebRequest& request) {
    int view = kViewDomainBlocks;
    uint64_t handle = 0;
    // The list is read before the handle, so a bad handle from the host list still brings back the
    // host list with its error. The starting value of view gives the page a list to show when the
    // word names none.
    const bool list_ok = ReadBlockListParam(FormValue(request.http, "list"), &view);
    if (!list_ok || !ReadHandleParam(FormValue(request.http, "h"), &handle)) {
      request.response.status = 400;
      return SendBlockList(request, view, Text(request.texts, "Web", "NOENTRY", "No entry was chosen."));
    }
    int r;
    {
      // The lock must end before the answers below, because SendBlockList takes it again for its
      // own read.
      auto control = LockControl();
      r = RemoveRow(view, handle);
    }
    if (r < 0) {
      request.response.status = 503;
      return SendBlockList(request, view, ServerDownText(request.texts));
    }
    if (r == 0) {
      request.response.status = 409;
      return SendBlockList(request, view,
                           Text(request.texts, "Web", "NOLONGER", "That entry is no longer in the list."));
    }
    SeeOther(request, view == kViewDomainBlocks ? "/blocks?done=1" : "/blocks/hosts?done=1");
  });
}
