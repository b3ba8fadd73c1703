#include "web/web_pages.h"

void AddPreferencesPages(WebApp& app) {
  app.View("/preferences", [](WebRequest& request) { SendPage(request, "Preferences", "<p>Not yet here.</p>"); });
}
