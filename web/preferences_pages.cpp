/*
 * Serves /preferences, a form over the server's settings. Some values sit in one ServerSettings
 * record and others are read and written one by one by key; ReadShown and WritePreferences bring
 * the two kinds together. Reading turns them into texts by field name, which PageWriter renders. A
 * POST is parsed into a PreferencesForm, laid over a freshly read record and sent back, all under
 * one control lock. A save that worked ends in a redirect, and one that failed in a page that says
 * why.
 */
#include <map>
#include <string>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "common/settings.h"
#include "panel/control_client.h"
#include "panel/address_check.h"
#include "panel/forwarder_fields.h"
#include "web/settings_forms.h"
#include "web/web_pages.h"

namespace {

// The fields' texts as the page shows them: numbers as text, "1" for a
// ticked box.
using FieldTexts = std::map<std::string, std::string>;

// What one rendering shows. A box that is off has no entry in values. When servers_editable is
// false, the forwarder rows and the TLS box are shown disabled and are left alone on saving.
struct Shown {
  FieldTexts values;
  bool servers_editable = true;  // AutoDNS 0
};

int ReadKeyedSetting(const char* key, int fallback) {
  // As large as the payload of a control message.
  char text[kControlMessageSize - kControlHeaderSize];
  // A missing value and a failed read both give the fallback, so the caller cannot tell them
  // apart.
  if (ReadServerSetting("Quorin", key, text, sizeof text) != 1) return fallback;
  return ParseSettingInt(text, fallback);
}

// The default is stored as no value, as the server does.
bool WriteKeyedSetting(const char* key, uint32_t value, uint32_t fallback) {
  const std::string text = std::to_string(value);
  // With a fallback of 0, the value 0 sends nullptr and 3600 sends "3600". The fallback must be
  // the one ReadKeyedSetting is given for the same key, or a default would read back as another
  // value.
  return WriteServerSetting("Quorin", key, value == fallback ? nullptr : text.c_str()) > 0;
}

// The record's fields are signed but shown as unsigned numbers: -1 becomes 4294967295.
std::string Number(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

// Under the control lock: the record and the values read by key, as the
// sheet shows them. False when the server does not answer.
bool ReadShown(ServerSettings* settings, Shown* shown) {
  // The caller keeps the record too: the POST handler changes it and writes it back.
  if (QueryServer(kCmdReadSettings, 0, nullptr, sizeof *settings, settings, sizeof *settings) != 1) return false;
  const ServerSettings& s = *settings;
  FieldTexts& v = shown->values;
  // An unticked box leaves no entry, just as a browser leaves it out of a POST, so Box can treat
  // both sources alike.
  auto box = [&v](const char* name, bool on) {
    if (on) v[name] = "1";
  };
  box("Log", s.Log != 0);
  // A select needs a value either way, and every number other than 1 counts as monthly.
  v["CreateLog"] = s.CreateLog == 1 ? "1" : "0";
  box("Blocking", s.Blocking != 0);
  box("BlockBeforeForward", ReadKeyedSetting("BlockBeforeForward", 0) != 0);
  box("UseTLS", s.UseTLS != 0);
  box("NextOnServfail", ReadKeyedSetting("NextOnServfail", 0) != 0);
  shown->servers_editable = s.AutoDNS == 0;
  ForwarderFields fields;
  // SlotForwardersByKey takes a pointer it may write through, and the caller's record has to stay
  // as the server sent it.
  ServerSettings copy = s;
  if (SlotForwardersByKey(&copy, &fields)) {
    for (int k = 0; k < 4; k++) {
      v["DNS" + std::to_string(k + 1)] = fields.address[k];
      // A name without an address is not shown.
      if (!fields.address[k].empty()) v["DNS-Name" + std::to_string(k + 1)] = fields.name[k];
    }
  } else {
    // Without slots by key, the rows come from the record's own list, limited both by its count
    // and by the four rows of the page.
    for (int k = 0; k < 4 && k < s.DnsCount; k++) {
      // An empty slot leaves its row blank and does not move the later ones: if only the second
      // address is set, it appears as DNS2.
      if (s.DnsAddr[k] == 0) continue;
      char text[kIPv4TextSize];
      v["DNS" + std::to_string(k + 1)] = FormatIPv4(s.DnsAddr[k], text);
      // The name may fill its array without a terminating zero, so its length is bounded by the
      // array.
      v["DNS-Name" + std::to_string(k + 1)] = std::string(s.DnsName[k], strnlen(s.DnsName[k], sizeof s.DnsName[k]));
    }
  }
  // ServerTTL 0 and ClientTTL 0xFFFFFFFF are shown as empty fields. A ClientTTL of 0 is a real
  // value and is shown as "0".
  if (s.ServerTTL != 0) v["ServerTTL"] = Number(s.ServerTTL);
  if (static_cast<uint32_t>(s.ClientTTL) != 0xFFFFFFFFu) v["ClientTTL"] = Number(s.ClientTTL);
  v["CacheEntries"] = Number(s.CacheEntries);
  v["CacheA"] = Number(s.CacheA);
  v["CacheAAAA"] = Number(s.CacheAAAA);
  const int stale = ReadKeyedSetting("ServeStale", 0);
  // Zero or less leaves the field empty.
  if (stale > 0) v["ServeStale"] = std::to_string(stale);
  box("CacheAddresses", ReadKeyedSetting("CacheAddresses", 0) != 0);
  box("CacheDump", s.CacheDump != 0);
  return true;
}

// Builds the HTML of single fields and sends nothing. It keeps references to the request, the
// values and the errors, so it must not outlive them. Field names go into the markup unescaped and
// have to be constants of the code; values, messages and looked-up labels are escaped.
class PageWriter {
 public:
  PageWriter(WebRequest& request, const FieldTexts& values, const FieldErrors& errors, bool editable)
      : request_(request), values_(values), errors_(errors), editable_(editable) {}

  std::string Label(const char* key, const char* fallback) {
    return Escape(Text(request_.texts, "Control", key, fallback));
  }

  // Gives the first error for the field, with its detail after a space, or an empty string, so it
  // can be appended without a test.
  std::string ErrorOf(const std::string& name) {
    for (const FieldError& e : errors_)
      if (e.field == name)
        return "<p class=\"error\" id=\"" + name + "-error\">" +
               Escape(Text(request_.texts, e.section, e.key, e.fallback) + (e.detail.empty() ? "" : " " + e.detail)) +
               "</p>";
    return {};
  }

  // Both the page and the row must be editable: an admin still gets the forwarder rows disabled
  // under AutoDNS. Browsers do not send disabled inputs, which is why the POST handler fills those
  // rows in again.
  std::string Disabled(bool editable) { return editable_ && editable ? "" : " disabled"; }

  std::string Box(const std::string& name, const char* key, const char* fallback, bool editable = true) {
    const bool on = values_.count(name) != 0 && !values_.at(name).empty();
    return "<div class=\"field\"><label><input type=\"checkbox\" id=\"" + name + "\" name=\"" + name +
           "\" value=\"1\"" + (on ? " checked" : "") + Disabled(editable) + "> " + Label(key, fallback) + "</label>" +
           ErrorOf(name) + "</div>";
  }

  // label goes in as it is, so pass the result of Label or a plain constant. A max_length of 0
  // sets no limit.
  std::string Field(const std::string& name, const std::string& label, bool editable = true, int max_length = 0) {
    const auto found = values_.find(name);
    const std::string text = found == values_.end() ? "" : found->second;
    return "<div class=\"field\"><label for=\"" + name + "\">" + label + "</label><input type=\"text\" id=\"" + name +
           "\" name=\"" + name + "\" value=\"" + Escape(text) + "\"" +
           (max_length > 0 ? " maxlength=\"" + std::to_string(max_length) + "\"" : "") + Disabled(editable) + ">" +
           ErrorOf(name) + "</div>";
  }

  std::string LogChoice() {
    const auto found = values_.find("CreateLog");
    // A missing entry or any text other than "1" selects monthly.
    const bool daily = found != values_.end() && found->second == "1";
    return "<div class=\"field\"><label for=\"CreateLog\">" + Label("NEWLOG", "Create new log file") +
           "</label><select id=\"CreateLog\" name=\"CreateLog\"" + Disabled(true) + "><option value=\"1\"" +
           (daily ? " selected" : "") + ">" + Label("DAILY", "daily") + "</option><option value=\"0\"" +
           (daily ? "" : " selected") + ">" + Label("MONTHLY", "monthly") + "</option></select></div>";
  }

 private:
  WebRequest& request_;
  const FieldTexts& values_;
  const FieldErrors& errors_;
  bool editable_;
};

void SendPreferences(WebRequest& request, const Shown& shown, const FieldErrors& errors, const std::string& notice) {
  const bool admin = request.session.admin;
  PageWriter w(request, shown.values, errors, admin);
  const bool rows = shown.servers_editable;
  std::string body;
  // The address may still carry "done" when something went wrong, so an error or a notice
  // suppresses it.
  if (request.http.has_param("done") && errors.empty() && notice.empty())
    body += "<p class=\"notice\" id=\"done\">" + Escape(Text(request.texts, "Strings", "WEB_SAVED", "Saved.")) + "</p>";
  if (!notice.empty()) body += "<p class=\"error\" id=\"save-error\">" + Escape(notice) + "</p>";
  // The form is opened here and closed at the end under the same condition; keep the two in step.
  if (admin) body += "<form method=\"post\" action=\"/preferences\">" + CsrfField(request.session);

  body += "<fieldset><legend>" + w.Label("REQUESTS", "Requests for non local domains are forwarded to:") + "</legend>";
  if (!rows) body += "<p>" + w.Label("AUTO_DNS", "Automatic IP address configuration (for dialup)") + "</p>";
  body += w.Box("UseTLS", "USE_TLS", "Use TLS to external servers", rows);
  body += "<p>" + w.Label("EXTERNAL", "DNS Server IP Addresses (optional the names for TLS)") + "</p>";
  // The names built here, DNS1 to DNS4 and DNS-Name1 to DNS-Name4, must match the keys set in
  // ReadShown and the list in the POST handler.
  for (int k = 1; k <= 4; k++) {
    const std::string n = std::to_string(k);
    body += w.Field("DNS" + n, n + ".", rows, static_cast<int>(kIpEditMaxLength));
    body += w.Field("DNS-Name" + n, n + ". TLS", rows, 255);
  }
  body += w.Box("NextOnServfail", "NEXTSERVER", "Ask the next server after SERVFAIL or REFUSED");
  body += "</fieldset>";

  body += "<fieldset><legend>" + Escape(Text(request.texts, "Strings", "Cache", "Cache")) + "</legend>";
  body += w.Field("ServerTTL", w.Label("SERVERTTL", "Minimum TTL at Server (s):"));
  body += w.Field("ClientTTL", w.Label("CLIENTTTL", "Maximum TTL for Clients (s):"));
  body += w.Field("CacheEntries", w.Label("CACHEMAX", "Maximum number of entries in cache:"));
  body += w.Field("CacheA", w.Label("CACHEA", "Maximum number of A entries per name"));
  body += w.Field("CacheAAAA", w.Label("CACHEAAAA", "Maximum number of AAAA entries per name"));
  body += w.Field("ServeStale", w.Label("STALE", "Answer from expired entries when no server answers, for up to (s):"));
  body += w.Box("CacheAddresses", "CACHEADDR", "Answer addresses from the cache");
  body += w.Box("CacheDump", "CACHEDUMP", "Save cache on exit");
  body += "</fieldset>";

  body += "<fieldset><legend>" + Escape(Text(request.texts, "Strings", "General", "General")) + "</legend>";
  body += w.Box("Blocking", "BLOCKING", "Support name blocking");
  body += w.Box("BlockBeforeForward", "BLOCKFIRST", "Answer blocked names without asking the external servers");
  body += w.Box("Log", "LOG", "Log transactions");
  body += w.LogChoice();
  body += "</fieldset>";

  if (admin) body += "<button type=\"submit\" id=\"save\">" + w.Label("OK", "OK") + "</button></form>";
  SendPage(request, Text(request.texts, "Strings", "PREFERENCES", "Preferences"), body);
}

std::string ServerSilent(WebRequest& request) { return ServerDownText(request.texts); }

// Sent as the sheet's pages send them: values by key first, then the record
// slotted by field, whose replacement makes the server load them all.
bool WritePreferences(const PreferencesForm& f, bool servers_editable, ServerSettings* settings) {
  // settings arrives as just read from the server. Only the fields on the form are replaced, so
  // the others go back unchanged.
  ServerSettings& s = *settings;
  s.Log = f.log ? 1 : 0;
  s.CreateLog = f.daily ? 1 : 0;
  s.Blocking = f.blocking ? 1 : 0;
  // The reverse of Number: 4294967295 is stored as -1 and is shown as 4294967295 again.
  s.ServerTTL = static_cast<int32_t>(f.server_ttl);
  s.ClientTTL = static_cast<int32_t>(f.client_ttl);
  s.CacheEntries = static_cast<int32_t>(f.cache_entries);
  s.CacheA = static_cast<int32_t>(f.cache_a);
  s.CacheAAAA = static_cast<int32_t>(f.cache_aaaa);
  s.CacheDump = f.cache_dump ? 1 : 0;
  bool ok = true;
  // Under AutoDNS the forwarders and UseTLS keep what the server had, whatever the form holds.
  if (servers_editable) {
    s.UseTLS = f.use_tls ? 1 : 0;
    WriteForwarderAddresses(f.forwarders);
    PutForwarderSlots(f.forwarders, &s);
  }
  // The call stands before "&& ok" so that each value is still sent after an earlier one failed;
  // the other way round, the first failure would skip the rest.
  ok = WriteKeyedSetting("BlockBeforeForward", f.block_first ? 1 : 0, 0) && ok;
  ok = WriteKeyedSetting("NextOnServfail", f.next_on_servfail ? 1 : 0, 0) && ok;
  ok = WriteKeyedSetting("ServeStale", f.serve_stale, 0) && ok;
  ok = WriteKeyedSetting("CacheAddresses", f.cache_addresses ? 1 : 0, 0) && ok;
  // For the same reason the record is sent even if a value by key was refused, but the result is
  // then false.
  return SendCommand(kCmdWriteSettings, sizeof s, &s) > 0 && ok;
}

}  // namespace

void AddPreferencesPages(WebApp& app) {
  app.View("/preferences", [](WebRequest& request) {
    ServerSettings settings = {};
    Shown shown;
    bool read;
    {
      // Released before the page is built, so rendering does not hold up other pages.
      auto control = LockControl();
      read = ReadShown(&settings, &shown);
    }
    if (!read) {
      SendPage(request, Text(request.texts, "Strings", "PREFERENCES", "Preferences"),
               "<p class=\"notice\">" + Escape(ServerSilent(request)) + "</p>");
      return;
    }
    SendPreferences(request, shown, {}, "");
  });

  app.Change("/preferences", [](WebRequest& request) {
    ServerSettings settings = {};
    Shown current;
    // Held from the read to the write. If it were let go in between, another page could change the
    // settings, and the older record written here would undo that change. Each path unlocks before
    // it builds its answer.
    auto control = LockControl();
    if (!ReadShown(&settings, &current)) {
      control.unlock();
      SendPage(request, Text(request.texts, "Strings", "PREFERENCES", "Preferences"),
               "<p class=\"error\" id=\"save-error\">" + Escape(ServerSilent(request)) + "</p>");
      return;
    }
    const FormLookup value = [&request](const std::string& name) { return FormValue(request.http, name); };
    PreferencesForm form;
    FieldErrors errors;
    // Whether the forwarder rows count is decided by what the server says now, not by what the
    // form contained.
    if (!ReadPreferencesForm(value, current.servers_editable, &form, &errors)) {
      control.unlock();
      Shown typed;
      // The user gets back what was typed, next to the errors. Unticked boxes are absent from the
      // request and so stay unticked.
      typed.servers_editable = current.servers_editable;
      for (const auto& param : request.http.params)
        if (param.first != "csrf") typed.values[param.first] = param.second;
      if (!current.servers_editable) {
        // Rows the page cannot change show what the server has.
        for (const char* name :
             {"UseTLS", "DNS1", "DNS2", "DNS3", "DNS4", "DNS-Name1", "DNS-Name2", "DNS-Name3", "DNS-Name4"}) {
          // Erased first, so that a value posted for a locked row is not shown even where the
          // server has none.
          typed.values.erase(name);
          if (current.values.count(name)) typed.values[name] = current.values[name];
        }
      }
      SendPreferences(request, typed, errors, "");
      return;
    }
    const bool written = WritePreferences(form, current.servers_editable, &settings);
    control.unlock();
    if (!written) {
      // Some values may have been stored before the failure, so the page is filled from a new read
      // instead of the typed form.
      Shown after;
      {
        auto again = LockControl();
        ReadShown(&settings, &after);
      }
      SendPreferences(request, after, {},
                      Text(request.texts, "Strings", "WEB_NOTSAVED",
                           "The server did not take every value; the page shows what it holds now."));
      return;
    }
    // After the redirect, reloading the page in the browser fetches it again instead of sending
    // the form twice.
    SeeOther(request, "/preferences?done=1");
  });
}
