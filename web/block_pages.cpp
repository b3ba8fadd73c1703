#include "web/web_pages.h"

void AddBlockPages(WebApp& app) {
  app.View("/blocks", [](WebRequest& request) { SendPage(request, "Block", "<p>Not yet here.</p>"); });
}
