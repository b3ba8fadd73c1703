/*
 * Serves the statistics page: one query to the server per request, shown as a table that reloads
 * itself. The handler takes the control lock just for the query, then builds the page from the
 * record and the query's status. The number of reloads so far travels in the page's own address,
 * so nothing is kept between requests. The two counter tables tie each caption to a position in
 * the record.
 */
#include <cstring>
#include <iterator>

#include "common/control_message.h"
#include "panel/control_client.h"
#include "web/list_params.h"
#include "web/web_pages.h"

namespace {

struct Counter {
  const char* key;
  const char* caption;
  const char* id;
  int word;  // of the 30 words of the statistics record
};

// The last number picks the 4-byte word to show, so it must follow the record's layout; the order
// of the entries only sets the order on the page.
constexpr Counter kTypes[] = {
    {"HOST_Q", "IP Address (A):", "queries-a", 17},     {"NAME_Q", "Name server (NS):", "queries-ns", 18},
    {"CNAME_Q", "Alias (CNAME):", "queries-cname", 19}, {"MAIL_Q", "Mail server (MX):", "queries-mx", 20},
    {"SRV_Q", "Service (SRV):", "queries-srv", 21},     {"ZONE_Q", "Zone transfers:", "queries-axfr", 22},
    {"PTR_Q", "Hostname (PTR):", "queries-ptr", 23},    {"IP6_Q", "IP6 Address (AAAA):", "queries-aaaa", 24},
};
constexpr Counter kSummary[] = {
    {"QUERIES", "Queries:", "queries", 25},
    {"ANSWERS", "Answers:", "answers", 26},
    {"FORWARD", "Forwarded:", "forwarded", 27},
    {"UPDATES", "Updates:", "updates", 28},
};
// 30 words of 4 bytes each.
constexpr size_t kStatisticsSize = 120;
constexpr int kRefreshSeconds = 5;

}  // namespace

void AddStatisticsPages(WebApp& app) {
  // Each automatic reload renews the session; they stop after one idle
  // time's worth, so a page left open does not keep a login alive forever.
  const int max_refreshes = app.state().settings.session_seconds / kRefreshSeconds;
  // The count is captured by value because the handler runs long after this function has returned.
  app.View("/statistics", [max_refreshes](WebRequest& request) {
    const WebTexts& t = request.texts;
    uint8_t record[kControlMessageSize];
    int status;
    {
      // Held for the query alone; the inner block frees the connection for other requests before
      // the page is built.
      auto control = LockControl();
      status = QueryServer(kCmdReadStatistics, 0, nullptr, kStatisticsSize, record, sizeof record);
    }
    const int refreshes = ReadRefreshCount(FormValue(request.http, "r"));
    std::string body;
    // With a session time of 900 seconds the limit is 180: r=179 still reloads to r=180, which
    // shows the notice. Its link carries no r, so a click begins a new count.
    if (refreshes < max_refreshes) {
      body += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kRefreshSeconds) +
              ";url=/statistics?r=" + std::to_string(refreshes + 1) + "\">";
    } else {
      body +=
          "<p class=\"notice\" id=\"paused\">Automatic refresh has stopped. <a href=\"/statistics\" id=\"refresh\">"
          "Refresh</a></p>";
    }
    // The table is still drawn below the notice, with blank cells.
    if (status < 0) {
      body += "<p class=\"notice\">" + Escape(ServerDownText(t)) + "</p>";
    }
    auto rows = [&](const char* title_key, const char* title, const Counter* counters, size_t n) {
      body += "<tr><th colspan=\"2\">" + Escape(Text(t, "Control", title_key, title)) + "</th></tr>";
      for (size_t i = 0; i < n; i++) {
        std::string value;
        // A short or refused reply carries no counters: blank, not 0.
        if (status == 1) {
          uint32_t word;
          // Word 17 starts at byte 68. memcpy is used because the byte array need not be aligned
          // for a uint32_t.
          memcpy(&word, record + 4 * counters[i].word, sizeof word);
          value = std::to_string(word);
        }
        body += std::string("<tr><td>") + Escape(Text(t, "Control", counters[i].key, counters[i].caption)) +
                "</td><td id=\"" + counters[i].id + "\">" + value + "</td></tr>";
      }
    };
    body += "<div class=\"scroll\"><table id=\"statistics\">";
    rows("TYPE_Q", "Type of Queries", kTypes, std::size(kTypes));
    rows("SUMMARY", "Summary", kSummary, std::size(kSummary));
    body += "</table></div>";
    SendPage(request, Text(t, "Strings", "STATISTICS", "Statistics"), body);
  });
}
