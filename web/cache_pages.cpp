#include "web/web_pages.h"

void AddCachePages(WebApp& app) {
  app.View("/cache", [](WebRequest& request) { SendPage(request, "Cache", "<p>Not yet here.</p>"); });
}
