#include <ctime>

#include "common/server_settings.h"
#include "panel/control_client.h"
#include "panel/record_rows.h"
#include "web/web_pages.h"

void AddRecordPages(WebApp& app) {
  app.View("/records", [](WebRequest& request) {
    std::vector<ListRow> rows;
    ServerSettings settings = {};
    int result;
    {
      auto control = LockControl();
      QueryServer(kCmdReadSettings, 0, nullptr, sizeof settings, &settings, sizeof settings);
      result = FillRows(kViewDatabase, settings, static_cast<uint32_t>(time(nullptr)), &rows);
    }
    std::string body;
    if (result < 0) body += "<p class=\"notice\">The server does not answer on its control socket.</p>";
    body +=
        "<div class=\"scroll\"><table id=\"records\"><tr><th>Name</th><th>Type</th><th>Resource</th><th>TTL</th></tr>";
    for (const ListRow& row : rows) {
      body += "<tr><td>" + Escape(row.name) + "</td><td>" + Escape(row.type) + "</td><td>" + Escape(row.resource) +
              "</td><td>" + Escape(row.ttl) + "</td></tr>";
    }
    body += "</table></div>";
    SendPage(request, Text(request.texts, "Menu", "DATABASE", "Database"), body);
  });
}
