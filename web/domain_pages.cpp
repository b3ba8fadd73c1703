#include "web/web_pages.h"

void AddDomainPages(WebApp& app) {
  app.View("/domain", [](WebRequest& request) { SendPage(request, "Domain", "<p>Not yet here.</p>"); });
}
