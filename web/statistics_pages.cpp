#include "web/web_pages.h"

void AddStatisticsPages(WebApp& app) {
  app.View("/statistics", [](WebRequest& request) { SendPage(request, "Statistics", "<p>Not yet here.</p>"); });
}
