#include "web/web_pages.h"

void AddAccessPages(WebApp& app) {
  app.View("/access", [](WebRequest& request) { SendPage(request, "Access", "<p>Not yet here.</p>"); });
}
