#include "web/web_pages.h"

void AddLogPages(WebApp& app) {
  app.View("/log", [](WebRequest& request) { SendPage(request, "Log", "<p>Not yet here.</p>"); });
}
