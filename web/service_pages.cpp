#include "web/web_pages.h"

void AddServicePages(WebApp& app) {
  app.View("/service", [](WebRequest& request) { SendPage(request, "Service", "<p>Not yet here.</p>"); });
}
