// What the web panel reads from the machine settings file at start.
#pragma once
#include <string>

struct WebSettings {
  int port = 0;                       // "WebPort": 0 leaves the panel off
  std::string address = "127.0.0.1";  // "WebAddress": IPv4 or IPv6 text
  std::string certificate;            // "WebCertificate": PEM file, else one made at first start
  std::string key;                    // "WebKey": its private key
  std::string data_dir;               // "Directory", with a trailing '/'
  std::string log_dir;                // "LogDir", with a trailing '/'
  int session_seconds = 30 * 60;      // "WebSessionMinutes": idle time before a login ends
};

// The values in force in the settings file now; what does not parse is its
// default. error: set when the file cannot be read.
WebSettings ReadWebSettings(std::string* error);
