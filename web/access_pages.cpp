#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "panel/access_reply.h"
#include "panel/control_client.h"
#include "panel/forwarder_fields.h"
#include "web/settings_forms.h"
#include "web/web_input.h"
#include "web/web_pages.h"

namespace {

// The server keeps at most a few hundred entries; a walk or a key run
// longer than this is a broken reply, not a list.
constexpr int kWalkLimit = 4096;

struct AccessList {
  bool readable = false;
  bool enabled = false;  // AccessControl
  std::vector<AccessRowText> rows;
  // The values "0".."n-1" as the file holds them (the run ends at the first
  // one not set).
  std::vector<std::string> stored;
};

// Under the control lock.
AccessList ReadAccessList() {
  AccessList list;
  alignas(8) uint8_t reply[kControlMessageSize];
  if (QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), reply) != 1) return list;
  ServerSettings settings;
  memcpy(&settings, reply, sizeof settings);
  list.readable = true;
  list.enabled = settings.AccessControl != 0;
  uint64_t cursor = 0;
  for (int i = 0; i < kWalkLimit; i++) {
    const int r = i == 0 ? QueryServer(kCmdWalkAccess, 0, nullptr, kAccessEntrySize, reply, kAccessIPv6ReplySize)
                         : QueryServer(kCmdWalkAccess, 8, &cursor, kAccessEntrySize, reply, kAccessIPv6ReplySize);
    if (r != 1) break;
    const size_t size = std::min<size_t>(ControlBuffer().Size, kAccessIPv6ReplySize);
    AccessRowText row;
    // An entry that cannot be read is left out; the walk goes on behind it.
    if (ReadAccessReply(reply, size, &cursor, &row)) list.rows.push_back(row);
    if (cursor == 0) break;
  }
  for (int key = 0; key < kWalkLimit; key++) {
    char text[kControlMessageSize - kControlHeaderSize];
    if (ReadServerSetting("Access", std::to_string(key).c_str(), text, sizeof text) != 1 || text[0] == '\0') break;
    list.stored.push_back(text);
  }
  return list;
}

// The values to keep when a row goes: when every stored entry is in force
// the rows are the stored values one for one, which keeps their own text (an
// interface, a prefix); otherwise the rows as the server reads them, as the
// Security dialog writes them back (entries it does not use are dropped).
// Entries naming a key are not walked and never shown as rows: they are
// kept as the file holds them, behind the rows.
std::vector<std::string> CurrentValues(const AccessList& list) {
  std::vector<std::string> unkeyed, keyed = KeyedAccessValues(list.stored);
  for (const std::string& value : list.stored) {
    if (!IsKeyedAccessValue(value)) unkeyed.push_back(value);
  }
  if (unkeyed.size() != list.rows.size()) {
    unkeyed.clear();
    for (const AccessRowText& row : list.rows) unkeyed.push_back(AccessValueText(row));
  }
  unkeyed.insert(unkeyed.end(), keyed.begin(), keyed.end());
  return unkeyed;
}

// As the Security dialog's OK: the record (slotted by the external servers'
// keys, so none moves), the numbered values, then the reload.
bool WriteAccessList(const AccessList& list, const std::vector<std::string>& values, bool enabled) {
  alignas(8) uint8_t reply[kControlMessageSize];
  if (QueryServer(kCmdReadSettings, 0, nullptr, sizeof(ServerSettings), reply) != 1) return false;
  ServerSettings settings;
  memcpy(&settings, reply, sizeof settings);
  bool ok = true;
  if ((settings.AccessControl != 0) != enabled) {
    settings.AccessControl = enabled ? 1 : 0;
    ForwarderFields forwarders;
    SlotForwardersByKey(&settings, &forwarders);
    ok = SendCommand(kCmdWriteSettings, sizeof settings, &settings) > 0;
  }
  const AccessWritePlan plan = PlanAccessWrite(values, list.stored.size());
  for (const auto& [key, value] : plan.writes) ok = WriteServerSetting("Access", key.c_str(), value.c_str()) > 0 && ok;
  // Deleting a value that is not there reports failure: not an error here.
  for (const std::string& key : plan.deletes) WriteServerSetting("Access", key.c_str(), nullptr);
  return SendCommand(kCmdReloadAccess, 0, nullptr) > 0 && ok;
}

std::string ErrorOf(WebRequest& request, const FieldErrors& errors, const std::string& name) {
  for (const FieldError& e : errors)
    if (e.field == name)
      return "<p class=\"error\" id=\"" + name + "-error\">" +
             Escape(Text(request.texts, e.section, e.key, e.fallback) + (e.detail.empty() ? "" : " " + e.detail)) +
             "</p>";
  return {};
}

std::string Control(WebRequest& request, const char* key, const char* fallback) {
  return Escape(Text(request.texts, "Control", key, fallback));
}

void SendAccess(WebRequest& request, const AccessList& list, const FieldErrors& errors, const std::string& notice) {
  const bool admin = request.session.admin;
  auto value = [&request, &errors](const char* name) {
    return errors.empty() ? std::string() : FormValue(request.http, name);
  };
  std::string body = "<p>" +
                     Control(request, "SECURITYINFO",
                             "For enhanced security Queries, Zone transfers and Updates can be restricted to trusted "
                             "IP addresses only.") +
                     "</p>";
  if (request.http.has_param("done") && errors.empty() && notice.empty())
    body += "<p class=\"notice\" id=\"done\">" + Escape(Text(request.texts, "Strings", "WEB_SAVED", "Saved.")) + "</p>";
  if (!notice.empty()) body += "<p class=\"error\" id=\"save-error\">" + Escape(notice) + "</p>";
  if (!list.readable) {
    body += "<p class=\"notice\">" + Escape(ServerDownText(request.texts)) + "</p>";
    SendPage(request, Text(request.texts, "Strings", "SECURITY", "Security"), body);
    return;
  }
  const std::string enable_label = Control(request, "ACCESS", "Enable  Access control");
  if (admin) {
    body += "<form method=\"post\" action=\"/access/control\">" + CsrfField(request.session) +
            "<label><input type=\"checkbox\" id=\"AccessControl\" name=\"AccessControl\" value=\"1\"" +
            (list.enabled ? " checked" : "") + "> " + enable_label + "</label><button type=\"submit\" id=\"control\">" +
            Control(request, "OK", "OK") + "</button></form>";
  } else {
    body += "<p><label><input type=\"checkbox\" id=\"AccessControl\" disabled" +
            std::string(list.enabled ? " checked" : "") + "> " + enable_label + "</label></p>";
  }
  body += "<div class=\"scroll\"><table id=\"access\"><tr><th>" +
          Escape(Text(request.texts, "Strings", "ACCESS", "Access")) + "</th><th colspan=\"2\">" +
          Escape(Text(request.texts, "Strings", "RANGE", "Host Range")) + "</th>" + (admin ? "<th></th>" : "") +
          "</tr>";
  for (size_t i = 0; i < list.rows.size(); i++) {
    const AccessRowText& row = list.rows[i];
    body +=
        "<tr><td>" + Escape(row.rights) + "</td><td>" + Escape(row.first) + "</td><td>" + Escape(row.last) + "</td>";
    if (admin) {
      // The row's text goes along, so a list changed meanwhile loses no
      // other entry.
      body += "<td><form class=\"inline\" method=\"post\" action=\"/access/remove\">" + CsrfField(request.session) +
              "<input type=\"hidden\" name=\"row\" value=\"" + std::to_string(i) +
              "\"><input type=\"hidden\" name=\"entry\" value=\"" + Escape(AccessValueText(row)) +
              "\"><button type=\"submit\" id=\"remove-" + std::to_string(i) + "\">" +
              Escape(Text(request.texts, "Strings", "REMOVE", "Remove")) + "</button></form></td>";
    }
    body += "</tr>";
  }
  body += "</table></div>";
  body += ErrorOf(request, errors, "row");
  if (admin) {
    auto box = [&](const char* name, const char* key, const char* fallback, bool on) {
      return std::string("<label><input type=\"checkbox\" id=\"") + name + "\" name=\"" + name + "\" value=\"1\"" +
             (on ? " checked" : "") + "> " + Control(request, key, fallback) + "</label>";
    };
    // A new form starts as the dialog's new row: queries from every address.
    const bool fresh = errors.empty();
    body += "<form method=\"post\" action=\"/access/add\"><fieldset><legend>" +
            Escape(Text(request.texts, "Strings", "ADD", "Add Entry")) + "</legend>" + CsrfField(request.session);
    body += "<div class=\"field\">" + box("Q", "READ", "Queries", fresh || !value("Q").empty()) +
            box("Z", "TRANSFER", "Zone Transfer", !value("Z").empty()) +
            box("U", "WRITE", "Updates", !value("U").empty()) + ErrorOf(request, errors, "Q") + "</div>";
    body += "<div class=\"field\"><label for=\"first\">" + Control(request, "HOSTRANGE", "Host Range:") +
            "</label><input type=\"text\" id=\"first\" name=\"first\" maxlength=\"" +
            std::to_string(kIPv6TextSize - 1) + "\" value=\"" + Escape(fresh ? "*" : value("first")) + "\">" +
            ErrorOf(request, errors, "first") + "</div>";
    body +=
        "<div class=\"field\"><label for=\"last\">-</label><input type=\"text\" id=\"last\" name=\"last\" "
        "maxlength=\"" +
        std::to_string(kIPv6TextSize - 1) + "\" value=\"" + Escape(value("last")) + "\">" +
        ErrorOf(request, errors, "last") + "</div>";
    body += "<button type=\"submit\" id=\"save\">" + Escape(Text(request.texts, "Strings", "ADD", "Add Entry")) +
            "</button></fieldset></form>";
  }
  SendPage(request, Text(request.texts, "Strings", "SECURITY", "Security"), body);
}

std::string NotSaved(WebRequest& request) {
  return Text(request.texts, "Strings", "WEB_NOTSAVED",
              "The server did not take every value; the page shows what it holds now.");
}

// Reads the list, lets `change` edit its values (false: nothing to write,
// the page shown with its errors), writes and redirects.
template <typename Change>
void ChangeList(WebRequest& request, Change change) {
  auto control = LockControl();
  AccessList list = ReadAccessList();
  FieldErrors errors;
  std::vector<std::string> values = CurrentValues(list);
  bool enabled = list.enabled;
  if (!list.readable || !change(list, &values, &enabled, &errors)) {
    control.unlock();
    SendAccess(request, list, errors, "");
    return;
  }
  const bool written = WriteAccessList(list, values, enabled);
  if (!written) {
    list = ReadAccessList();
    control.unlock();
    SendAccess(request, list, {}, NotSaved(request));
    return;
  }
  control.unlock();
  SeeOther(request, "/access?done=1");
}

}  // namespace

void AddAccessPages(WebApp& app) {
  app.View("/access", [](WebRequest& request) {
    AccessList list;
    {
      auto control = LockControl();
      list = ReadAccessList();
    }
    SendAccess(request, list, {}, "");
  });

  app.Change("/access/add", [](WebRequest& request) {
    const FormLookup value = [&request](const std::string& name) { return FormValue(request.http, name); };
    ChangeList(request, [&value](const AccessList& list, std::vector<std::string>* values, bool*, FieldErrors* errors) {
      AccessRowText row;
      if (!ReadAccessEntry(value, &row, errors)) return false;
      // Behind the values as the file holds them: an entry written by hand
      // and not loaded yet stays too.
      *values = list.stored;
      values->push_back(AccessValueText(row));
      return true;
    });
  });

  app.Change("/access/remove", [](WebRequest& request) {
    const std::string row_text = FormValue(request.http, "row");
    const std::string entry = FormValue(request.http, "entry");
    ChangeList(request, [&](const AccessList& list, std::vector<std::string>* values, bool*, FieldErrors* errors) {
      uint32_t row = 0;
      if (!ReadNumberField(row_text, 0, kWalkLimit, &row) || row >= list.rows.size() ||
          AccessValueText(list.rows[row]) != entry) {
        errors->push_back(
            {"row", "Strings", "WEB_CHANGED", "The list has changed meanwhile; nothing was removed.", ""});
        return false;
      }
      values->erase(values->begin() + row);
      return true;
    });
  });

  app.Change("/access/control", [](WebRequest& request) {
    const bool wanted = BoxTicked(FormValue(request.http, "AccessControl"));
    ChangeList(request, [wanted](const AccessList&, std::vector<std::string>*, bool* enabled, FieldErrors*) {
      *enabled = wanted;
      return true;
    });
  });
}
