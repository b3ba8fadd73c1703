// The panel's pages, one file each, registered through WebApp.
#pragma once
#include "web/web_app.h"

void AddLoginPages(httplib::Server& server, WebState& state);  // web_login.cpp: /login, /logout
void AddRecordPages(WebApp& app);                              // records_pages.cpp: /records, add, modify, remove
void AddCachePages(WebApp& app);                               // cache_pages.cpp: /cache
void AddBlockPages(WebApp& app);        // block_pages.cpp: /blocks (both lists, hits), block a domain
void AddDomainPages(WebApp& app);       // domain_pages.cpp: /domain (SOA)
void AddPreferencesPages(WebApp& app);  // preferences_pages.cpp: /preferences
void AddAccessPages(WebApp& app);       // access_pages.cpp: /access
void AddLogPages(WebApp& app);          // log_pages.cpp: /log
void AddStatisticsPages(WebApp& app);   // statistics_pages.cpp: /statistics
void AddServicePages(WebApp& app);      // service_pages.cpp: /service (Activate, Terminate)
