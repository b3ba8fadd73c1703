/*
 * Turns submitted form fields into checked values, and values into the texts stored or asked for.
 * The two form readers work alike: they fill a local copy, add an error for each field they
 * refuse, and hand the copy over only if they added none, so the caller's object stays as it was
 * on failure. An access row then goes through AccessValueText to its stored text, and
 * PlanAccessWrite turns the full list of such texts into numbered keys. LogMatches stands apart
 * and filters lines one by one as they are added.
 */
#include "web/settings_forms.h"

#include <cctype>
#include <cstdio>

#include "common/address.h"
#include "panel/address_check.h"
#include "panel/ip_text.h"
#include "web/web_input.h"

namespace {

constexpr uint32_t kInt32Max = 2147483647u;

// The result is a view into the caller's text. Where that text is a temporary, as with a form
// lookup, a result needed beyond the same statement must be copied into a std::string.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool BoxTicked(const std::string& text) {
  // " 0 " is not ticked, while "on", "1" and even "00" are.
  const std::string_view t = Trim(text);
  return !t.empty() && t != "0";
}

namespace {

bool Checked(const FormLookup& value, const std::string& name) { return BoxTicked(value(name)); }

// An empty field gives the value the sheet gives it.
void ReadNumber(const FormLookup& value, const std::string& name, uint32_t empty_value, uint32_t* field,
                FieldErrors* errors) {
  const std::string text = value(name);
  // Blank text never reaches the range check, so empty_value may be used without an error whatever
  // the field's bound is.
  if (Trim(text).empty()) {
    *field = empty_value;
    return;
  }
  if (!ReadNumberField(text, 0, PreferencesNumberMax(name), field))
    errors->push_back({name, "Strings", "WEB_NUMBER", "Enter a whole number from 0 to",
                       std::to_string(PreferencesNumberMax(name)) + "."});
}

// 4 for whole IPv4 text, 6 for whole IPv6 text (no interface), 0 otherwise.
int AddressFamily(const std::string& text, std::string* formatted) {
  IpAddress address;
  // On failure *formatted is left alone, so a refused end of a range stays empty in the row.
  if (!ParseWholeIpText(text, &address)) return 0;
  char buffer[kIpTextSize];
  *formatted = FormatIpAddress(address, buffer);
  return IsIPv4(address) ? 4 : 6;
}

}  // namespace

uint32_t PreferencesNumberMax(const std::string& field) { return field == "ClientTTL" ? 0xFFFFFFFFu : kInt32Max; }

bool ReadPreferencesForm(const FormLookup& value, bool servers_editable, PreferencesForm* form, FieldErrors* errors) {
  PreferencesForm f;
  // The caller's list may already hold errors, so success is judged by growth and not by the list
  // being empty.
  const size_t errors_before = errors->size();
  f.log = Checked(value, "Log");
  f.daily = Trim(value("CreateLog")) == "1";
  f.blocking = Checked(value, "Blocking");
  f.block_first = Checked(value, "BlockBeforeForward");
  f.next_on_servfail = Checked(value, "NextOnServfail");
  // When the rows are not editable, use_tls and the forwarders keep the defaults of a new
  // PreferencesForm, not the settings in force.
  if (servers_editable) {
    f.use_tls = Checked(value, "UseTLS");
    for (int k = 0; k < 4; k++) {
      const std::string field = "DNS" + std::to_string(k + 1);
      const std::string name_field = "DNS-Name" + std::to_string(k + 1);
      const std::string text(Trim(value(field)));
      IpAddress address;
      if (!text.empty()) {
        // The length is tested first, so overlong text is refused without being parsed.
        if (text.size() > kIpEditMaxLength || !ForwarderAddress(text, &address)) {
          errors->push_back(
              {field, "Strings", "WEB_SERVER", "Enter an IPv4 or IPv6 address of a server, or nothing.", ""});
        } else {
          char formatted[kIpTextSize];
          f.forwarders.address[k] = FormatIpAddress(address, formatted);
        }
      }
      std::string name;
      // The name is judged even when its address was refused. Such an address is still non-empty
      // text, so the row does not also get the error about a missing address.
      if (!ReadPlainField(value(name_field), 255, &name)) {
        errors->push_back({name_field, "Strings", "WEB_TLSNAME",
                           "A name of at most 255 characters, without control characters.", ""});
      } else if (!name.empty() && text.empty()) {
        // The sheet would drop it silently; saying so loses nothing.
        errors->push_back(
            {name_field, "Strings", "WEB_NOSERVER", "A TLS name needs the server's address beside it.", ""});
      } else {
        f.forwarders.name[k] = name;
      }
    }
  }
  // The values for empty fields equal the initial values in PreferencesForm; change them together.
  ReadNumber(value, "ServerTTL", 0, &f.server_ttl, errors);
  ReadNumber(value, "ClientTTL", 0xFFFFFFFFu, &f.client_ttl, errors);
  ReadNumber(value, "CacheEntries", 2048, &f.cache_entries, errors);
  ReadNumber(value, "CacheA", 32, &f.cache_a, errors);
  ReadNumber(value, "CacheAAAA", 32, &f.cache_aaaa, errors);
  ReadNumber(value, "ServeStale", 0, &f.serve_stale, errors);
  f.cache_addresses = Checked(value, "CacheAddresses");
  f.cache_dump = Checked(value, "CacheDump");
  if (errors->size() != errors_before) return false;
  *form = f;
  return true;
}

bool ReadAccessEntry(const FormLookup& value, AccessRowText* row, FieldErrors* errors) {
  const size_t errors_before = errors->size();
  AccessRowText r;
  // The letters keep this order with blanks between: Q and U give "Q U", and Q alone gives "Q "
  // with its blank.
  if (Checked(value, "Q")) r.rights += "Q ";
  if (Checked(value, "Z")) r.rights += "Z ";
  if (Checked(value, "U")) r.rights += "U";
  if (r.rights.empty()) errors->push_back({"Q", "Strings", "WEB_NORIGHTS", "Choose at least one right.", ""});
  const std::string first(Trim(value("first")));
  const std::string last(Trim(value("last")));
  int first_family = 0, last_family = 0;
  const bool every = first.empty() || first == "*";
  if (!every) {
    first_family = first.size() < kIPv6TextSize ? AddressFamily(first, &r.first) : 0;
    if (first_family == 0)
      errors->push_back(
          {"first", "Strings", "WEB_ADDRESS", "Enter a whole IPv4 or IPv6 address, or * for every address.", ""});
  }
  if (!last.empty()) {
    last_family = last.size() < kIPv6TextSize ? AddressFamily(last, &r.last) : 0;
    if (last_family == 0) {
      errors->push_back({"last", "Strings", "WEB_LASTADDRESS", "Enter a whole IPv4 or IPv6 address, or nothing.", ""});
    } else if (first_family != 0 && first_family != last_family) {
      // Families are compared only when both ends were read, so a bad first address gets its own
      // error and not this one as well.
      errors->push_back(
          {"last", "Control", "RANGEFAMILY", "Both ends of a range must be IPv4 addresses, or both IPv6.", ""});
    }
  } else if (every) {
    r.first = "*";
  }
  if (errors->size() != errors_before) return false;
  *row = r;
  return true;
}

std::string AccessValueText(const AccessRowText& row) {
  std::string value = row.rights + "," + row.first;
  if (!row.last.empty()) value += "-" + row.last;
  return value;
}

AccessWritePlan PlanAccessWrite(const std::vector<std::string>& values, size_t stored) {
  AccessWritePlan plan;
  for (size_t n = 0; n < values.size(); n++) plan.writes.emplace_back(std::to_string(n), values[n]);
  // The loop below includes end itself, so at least one key is deleted. Two values over five
  // stored keys write 0 and 1 and delete 2 to 5; three values over one stored key write 0 to 2 and
  // delete 3.
  const size_t end = stored > values.size() ? stored : values.size();
  for (size_t key = values.size(); key <= end; key++) plan.deletes.push_back(std::to_string(key));
  return plan;
}

bool ReadLogFileName(std::string_view text, std::string* name) {
  // Refusing a leading dot rules out "." and "..", and the character test below refuses '/', so
  // the name cannot lead to another directory.
  if (text.empty() || text.size() > 126 || text.front() == '.') return false;
  for (char c : text) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  name->assign(text);
  return true;
}

std::string TodaysLogFileName(time_t when, bool daily) {
  tm local;
  localtime_r(&when, &local);
  char name[32];
  strftime(name, sizeof name, daily ? "dns%y%m%d.log" : "dns%y%m.log", &local);
  return name;
}

LogMatches::LogMatches(std::string query, size_t limit) : query_(std::move(query)), limit_(limit) {
  // Lowered once here; Add lowers a copy of each line to compare with it and keeps the line as it
  // came.
  for (char& c : query_) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

void LogMatches::Add(std::string line) {
  if (!query_.empty()) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.find(query_) == std::string::npos) return;
  }
  // Without this case a limit of 0 would reach pop_front on an empty deque. Matches are still
  // counted as cut.
  if (limit_ == 0) {
    cut_++;
    return;
  }
  // With a limit of 2, adding a, b and c leaves b and c, with a cut count of 1. Lines that do not
  // match are not counted.
  if (lines_.size() == limit_) {
    lines_.pop_front();
    cut_++;
  }
  lines_.push_back(std::move(line));
}
