#include <cstring>
#include <ctime>

#include "common/server_settings.h"
#include "common/zone_header.h"
#include "panel/control_client.h"
#include "panel/record_rows.h"
#include "web/list_params.h"
#include "web/record_form.h"
#include "web/web_pages.h"

namespace {

std::string S(const WebRequest& request, const char* key, const char* fallback) {
  return Text(request.texts, "Strings", key, fallback);
}

std::string ErrorLine(const std::string& id, const std::string& text) {
  return "<p class=\"error\" id=\"" + id + "-error\">" + Escape(text) + "</p>";
}

std::string MessageFor(const WebRequest& request, const std::vector<FieldMessage>& messages, const char* field) {
  std::string out;
  for (const FieldMessage& m : messages)
    if (m.field == field) out += ErrorLine(field, S(request, m.key, m.fallback));
  return out;
}

// Held under LockControl. 1 read, else as QueryServer.
int ReadHeader(ZoneHeader* header) {
  memset(header, 0, sizeof *header);
  return QueryServer(kCmdReadZoneHeader, 0, nullptr, sizeof(ZoneHeader), header, sizeof *header);
}

// The record with this handle as the walk copies it. Held under LockControl.
int ReadRecord(uint64_t handle, RecordRequest* record) {
  alignas(8) uint8_t copy[kControlMessageSize - kControlHeaderSize];
  memset(copy, 0, sizeof copy);
  int r = QueryServer(kCmdWalkZone, sizeof handle, &handle, 40, copy, sizeof copy);
  if (r != 1) return r;
  return ReadRecordCopy(copy, ControlBuffer().Size, record) ? 1 : 0;
}

// The handle of the record now holding this content, 0 when none does.
// Held under LockControl.
uint64_t FindRecord(const RecordRequest& wanted) {
  alignas(8) uint8_t copy[kControlMessageSize - kControlHeaderSize];
  uint64_t next = 0;
  // Bounded: the walk ends at the last record, and a list changing under it
  // cannot keep it going past the size any zone reaches.
  for (int i = 0; i < 1000000; i++) {
    int r = next == 0 ? QueryServer(kCmdWalkZone, 0, nullptr, 40, copy, sizeof copy)
                      : QueryServer(kCmdWalkZone, sizeof next, &next, 40, copy, sizeof copy);
    if (r != 1) return 0;
    RecordRequest found;
    uint64_t handle;
    memcpy(&handle, copy, 8);
    if (ReadRecordCopy(copy, ControlBuffer().Size, &found) && SameRecord(found, wanted)) return handle;
    memcpy(&next, copy + 8, 8);
    if (next == 0) return 0;
  }
  return 0;
}

// Held under LockControl: -1 socket failure, 0 refused, 1 added.
int AddRecord(const RecordRequest& record) {
  ControlMessage& m = ControlBuffer();
  long r = ServerTransact(BuildAddRequest(record, &m));
  if (r < 0) return -1;
  return r >= 4 && m.Code == kControlOk ? 1 : 0;
}

// As the Qt panel does after an add: the zone file rewritten with the next
// serial. Held under LockControl.
int SaveZone() {
  ZoneHeader header;
  int r = ReadHeader(&header);
  if (r != 1) return r;
  header.Serial++;
  return SendCommand(kCmdSaveZone, sizeof header, &header);
}

void ShowRecords(WebRequest& request, const std::string& notice) {
  std::vector<ListRow> rows;
  ServerSettings settings = {};
  int result;
  {
    auto control = LockControl();
    QueryServer(kCmdReadSettings, 0, nullptr, sizeof settings, &settings, sizeof settings);
    result = FillRows(kViewDatabase, settings, static_cast<uint32_t>(time(nullptr)), &rows);
  }
  const bool admin = request.session.admin;
  std::string body;
  if (result < 0) body += ErrorLine("server", ServerDownText(request.texts));
  body += DoneNotice(request);
  body += notice;
  if (admin)
    body +=
        "<p><a id=\"add\" href=\"/records/add\">" + Escape(Text(request.texts, "Menu", "ADD", "Add Host")) + "</a></p>";
  body += "<p>" + std::to_string(rows.size()) + " " + Escape(S(request, "ENTRIES", "entries")) + "</p>";
  body += "<div class=\"scroll\"><table id=\"records\"><tr><th>" + Escape(S(request, "NAME", "Name")) + "</th><th>" +
          Escape(S(request, "TYPE", "Type")) + "</th><th>" + Escape(S(request, "RESOURCE", "Resource")) + "</th><th>" +
          Escape(S(request, "TTL", "TTL (s)")) + "</th>" + (admin ? "<th></th>" : "") + "</tr>";
  const std::string modify = Escape(S(request, "MODIFY", "Modify"));
  const std::string remove = Escape(S(request, "REMOVE", "Remove"));
  for (const ListRow& row : rows) {
    body += "<tr data-name=\"" + Escape(row.name) + "\" data-type=\"" + Escape(row.type) + "\"><td>" +
            Escape(row.name) + "</td><td>" + Escape(row.type) + "</td><td>" + Escape(row.resource) + "</td><td>" +
            Escape(row.ttl) + "</td>";
    if (admin) {
      const std::string handle = std::to_string(row.handle);
      body += "<td><a class=\"modify\" href=\"/records/edit?h=" + handle + "\">" + modify +
              "</a> <form class=\"inline\" method=\"post\" action=\"/records/remove\">" + CsrfField(request.session) +
              "<input type=\"hidden\" name=\"h\" value=\"" + handle + "\"><button class=\"remove\">" + remove +
              "</button></form></td>";
    }
    body += "</tr>";
  }
  body += "</table></div>";
  SendPage(request, Text(request.texts, "Menu", "DATABASE", "Database"), body);
}

RecordFields FieldsOfForm(const httplib::Request& http) {
  return {FormValue(http, "name"), FormValue(http, "type"), FormValue(http, "data"), FormValue(http, "more"),
          FormValue(http, "ttl")};
}

std::string Input(const char* id, const std::string& label, const std::string& value, const std::string& error,
                  const char* mode = "text") {
  return std::string("<div class=\"field\"><label for=\"") + id + "\">" + Escape(label) +
         "</label><input type=\"text\" inputmode=\"" + mode + "\" id=\"" + id + "\" name=\"" + id + "\" value=\"" +
         Escape(value) + "\">" + error + "</div>";
}

// The Add Entry dialog as one form: without scripts the labels cannot follow
// the type, so a table says what each type takes in which field.
void ShowRecordForm(WebRequest& request, uint64_t handle, const RecordFields& fields,
                    const std::vector<FieldMessage>& messages, const std::string& problem) {
  static const char* const kName[] = {"NAME_A", "NAME_NS", "NAME_CNAME", "NAME_MX", "NAME_AAAA", "NAME_SRV"};
  static const char* const kAddr[] = {"ADDR_A", "ADDR_NS", "ADDR_CNAME", "ADDR_MX", "ADDR_AAAA", "ADDR_SRV"};
  static const char* const kMore[] = {"MORE_A", "MORE_NS", "MORE_CNAME", "MORE_MX", "MORE_AAAA", "MORE_SRV"};
  static const char* const kNameEn[] = {
      "Hostname:", "Domain:", "Alias:", "Hostname or Domain:", "Hostname:", "Hostname:"};
  static const char* const kAddrEn[] = {
      "IP Address:", "Nameserver:", "Hostname:", "Preference:", "IP6 Address:", "Preference Weight Port:"};
  static const char* const kMoreEn[] = {" ", " ", " ", "Mailserver:", " ", "Server:"};
  static const char* const kTypeEn[] = {"IP Address (A)",  "Nameserver (NS)",    "Alias (CNAME)",
                                        "Mailserver (MX)", "IP6 Address (AAAA)", "Service (SRV)"};
  size_t selected = 0;
  for (size_t i = 0; i < 6; i++)
    if (fields.type == kRecordTypes[i].word) selected = i;
  auto label = [&request](const char* key, const char* fallback) {
    std::string text = S(request, key, fallback);
    return text.find_first_not_of(' ') == std::string::npos ? std::string() : text;
  };
  std::string more_label = label(kMore[selected], kMoreEn[selected]);
  if (more_label.empty()) more_label = label(kMore[3], kMoreEn[3]) + " / " + label(kMore[5], kMoreEn[5]);

  std::string body = problem;
  body += "<p>" +
          Escape(Text(request.texts, "Control", "ADDINFO",
                      "Enter the name of the host, nameserver or mail server you want to add. Names can be "
                      "specified as absolute (including domain with a trailing dot) or relative (to the "
                      "local domain without a trailing dot).")) +
          "</p>";
  const char* action = handle != 0 ? "/records/edit" : "/records/add";
  body += std::string("<form method=\"post\" action=\"") + action + "\">" + CsrfField(request.session);
  if (handle != 0) body += "<input type=\"hidden\" name=\"h\" value=\"" + std::to_string(handle) + "\">";
  body += "<div class=\"field\"><label for=\"type\">" + Escape(Text(request.texts, "Control", "TYPE", "Type:")) +
          "</label><select id=\"type\" name=\"type\">";
  for (size_t i = 0; i < 6; i++)
    body += std::string("<option value=\"") + kRecordTypes[i].word + "\"" + (i == selected ? " selected" : "") + ">" +
            Escape(S(request, kRecordTypes[i].word, kTypeEn[i])) + "</option>";
  body += "</select>" + MessageFor(request, messages, "type") + "</div>";
  body += Input("name", label(kName[selected], kNameEn[selected]), fields.name, MessageFor(request, messages, "name"));
  body += Input("data", label(kAddr[selected], kAddrEn[selected]), fields.data, MessageFor(request, messages, "data"));
  body += Input("more", more_label, fields.more, MessageFor(request, messages, "more"));
  body += Input("ttl", S(request, "TTL", "TTL (s)"), fields.ttl, MessageFor(request, messages, "ttl"), "numeric");
  body += "<button id=\"save\">" + Escape(Text(request.texts, "Control", "OK", "OK")) +
          "</button> <a href=\"/records\">" + Escape(Text(request.texts, "Control", "CANCEL", "Cancel")) +
          "</a></form>";

  body += "<div class=\"scroll\"><table id=\"types\"><tr><th>" + Escape(S(request, "TYPE", "Type")) +
          "</th><th>name</th><th>data</th><th>more</th></tr>";
  for (size_t i = 0; i < 6; i++)
    body += "<tr><td>" + Escape(S(request, kRecordTypes[i].word, kTypeEn[i])) + "</td><td>" +
            Escape(label(kName[i], kNameEn[i])) + "</td><td>" + Escape(label(kAddr[i], kAddrEn[i])) + "</td><td>" +
            Escape(label(kMore[i], kMoreEn[i])) + "</td></tr>";
  body += "</table></div>";
  request.response.status = messages.empty() && problem.empty() ? 200 : 400;
  SendPage(request, S(request, "ADD", "Add Entry"), body);
}

void ShowViewMode(WebRequest& request) {
  SendPage(request, S(request, "ADD", "Add Entry"),
           "<p>" + Escape(S(request, "MODE", "(view mode, no Administrator rights)")) + "</p><p><a href=\"/records\">" +
               Escape(Text(request.texts, "Menu", "DATABASE", "Database")) + "</a></p>");
}

std::string PipeError(const WebRequest& request) { return ErrorLine("save", ServerDownText(request.texts)); }

// Add or modify (handle != 0) from the posted form.
void PostRecord(WebRequest& request, uint64_t handle) {
  const RecordFields fields = FieldsOfForm(request.http);
  std::vector<FieldMessage> messages;
  std::string problem;
  bool saved = true;
  {
    auto control = LockControl();
    ZoneHeader header;
    if (ReadHeader(&header) != 1) {
      problem = PipeError(request);
    } else {
      RecordRequest record;
      std::string domain(header.Domain, strnlen(header.Domain, sizeof header.Domain));
      messages = CheckRecordFields(fields, domain, &record);
      if (messages.empty()) {
        RecordRequest old;
        const int found = handle != 0 ? ReadRecord(handle, &old) : 0;
        int r = -1;
        if (found < 0) {
          r = -1;
        } else if (found == 0 && handle != 0) {
          // Gone meanwhile (every save renumbers the records): the form
          // stays for a new record, as the Qt panel's dialog does.
          r = 1;
          handle = 0;
          problem = ErrorLine("h", S(request, "GONE", "The entry is no longer in the database."));
        } else if (found == 0) {
          r = AddRecord(record);
        } else {
          // Added before the old one goes, so a refused one loses nothing.
          // An unchanged record or a new CNAME for the same name collides
          // with the old one: then the old one goes first and comes back
          // when the new one is refused.
          r = AddRecord(record);
          if (r == 1) {
            if (RemoveRow(kViewDatabase, handle) < 0) r = -1;
          } else if (r == 0) {
            const int removed = RemoveRow(kViewDatabase, handle);
            if (removed < 0) {
              r = -1;
            } else {
              r = AddRecord(record);
              if (r == 0 && removed > 0) {
                // The removal rewrote the zone file without it.
                if (AddRecord(old) != 1 || SaveZone() <= 0)
                  problem = ErrorLine("save", S(request, "NOSAVE", "The server did not take the change."));
                // The form goes on editing the record put back.
                handle = FindRecord(old);
              }
            }
          }
        }
        if (r == 0)
          messages.push_back({"name", "EXIST", "An entry with this name already exists."});
        else if (r < 0)
          problem = PipeError(request);
        else if (problem.empty())
          saved = SaveZone() > 0;
      }
    }
  }
  if (!messages.empty() || !problem.empty()) return ShowRecordForm(request, handle, fields, messages, problem);
  if (!saved)
    return ShowRecords(request, ErrorLine("save", S(request, "NOSAVE", "The server did not take the change.")));
  SeeOther(request, "/records?done=1");
}

}  // namespace

void AddRecordPages(WebApp& app) {
  app.View("/records", [](WebRequest& request) { ShowRecords(request, std::string()); });

  app.View("/records/add", [](WebRequest& request) {
    if (!request.session.admin) return ShowViewMode(request);
    ZoneHeader header;
    int r;
    {
      auto control = LockControl();
      r = ReadHeader(&header);
    }
    RecordFields fields;
    fields.type = "A";
    // The Qt panel gives every new record the zone's default TTL.
    if (r == 1) fields.ttl = std::to_string(header.TTL);
    ShowRecordForm(request, 0, fields, {}, r == 1 ? std::string() : PipeError(request));
  });

  app.View("/records/edit", [](WebRequest& request) {
    if (!request.session.admin) return ShowViewMode(request);
    uint64_t handle = 0;
    RecordRequest record;
    int r = 0;
    if (ReadHandleParam(request.http.get_param_value("h"), &handle)) {
      auto control = LockControl();
      r = ReadRecord(handle, &record);
    }
    if (r < 0) return ShowRecords(request, PipeError(request));
    if (r == 0) {
      request.response.status = 404;
      return ShowRecords(request, ErrorLine("h", S(request, "GONE", "The entry is no longer in the database.")));
    }
    ShowRecordForm(request, handle, FieldsOfRecord(record), {}, std::string());
  });

  app.Change("/records/add", [](WebRequest& request) { PostRecord(request, 0); });

  app.Change("/records/edit", [](WebRequest& request) {
    uint64_t handle = 0;
    if (!ReadHandleParam(FormValue(request.http, "h"), &handle)) {
      request.response.status = 400;
      return ShowRecords(request, ErrorLine("h", S(request, "GONE", "The entry is no longer in the database.")));
    }
    PostRecord(request, handle);
  });

  app.Change("/records/remove", [](WebRequest& request) {
    uint64_t handle = 0;
    int r = 0;
    if (ReadHandleParam(FormValue(request.http, "h"), &handle)) {
      auto control = LockControl();
      r = RemoveRow(kViewDatabase, handle);
    }
    if (r > 0) return SeeOther(request, "/records?done=1");
    request.response.status = r < 0 ? 503 : 404;
    ShowRecords(request, r < 0 ? PipeError(request)
                               : ErrorLine("h", S(request, "GONE", "The entry is no longer in the database.")));
  });
}
