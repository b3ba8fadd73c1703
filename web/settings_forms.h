// What the Preferences, Security and Log pages read from a request, kept
// apart from HTTP and the control socket so every rule can be tried alone.
// Messages are language-file keys with their English text; the page looks
// them up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/access_reply.h"
#include "panel/forwarder_fields.h"

// A form value by field name, empty when absent.
using FormLookup = std::function<std::string(const std::string& name)>;

struct FieldError {
  std::string field;  // the form field's name
  std::string section;
  std::string key;  // of the message in the language file
  std::string fallback;
  std::string detail;  // put behind the message (a bound)
};
using FieldErrors = std::vector<FieldError>;

// A check box as sent: absent (not ticked), or its value; "0" counts as
// not ticked too, for hand-made requests.
bool BoxTicked(const std::string& text);

// The values of the Preferences page, as the sheet applies them.
struct PreferencesForm {
  bool log = false;
  bool daily = false;  // CreateLog 1
  bool blocking = false;
  bool block_first = false;  // "BlockBeforeForward"
  bool use_tls = false;
  bool next_on_servfail = false;
  ForwarderFields forwarders;  // addresses in their usual form
  uint32_t server_ttl = 0;
  uint32_t client_ttl = 0xFFFFFFFFu;  // none: the server reads it as -1
  uint32_t cache_entries = 2048;
  uint32_t cache_a = 32;
  uint32_t cache_aaaa = 32;
  uint32_t serve_stale = 0;
  bool cache_addresses = false;
  bool cache_dump = false;
};

// Every field is checked before anything is used; false with one error per
// bad field. servers_editable false (AutoDNS 1): the server rows and the TLS
// box are not read, as the sheet disables them.
bool ReadPreferencesForm(const FormLookup& value, bool servers_editable, PreferencesForm* form, FieldErrors* errors);

// The upper bound of a number field: what the server reads back unchanged
// as a 32-bit signed value, except ClientTTL, whose 4294967295 means none.
uint32_t PreferencesNumberMax(const std::string& field);

// The fields "Q", "Z", "U", "first" and "last" of the add form, checked as
// the Security dialog takes them: every end whole IPv4 or IPv6 text, both
// of one family, "*" or empty for every address; a range without a first
// address names its last one alone.
bool ReadAccessEntry(const FormLookup& value, AccessRowText* row, FieldErrors* errors);

// "rights,first-last", or "rights,first" without a last address.
std::string AccessValueText(const AccessRowText& row);

// The keys to write and delete so that "Access" holds exactly `values` as
// "0".."n-1", given how many keys it held (stored): the keys behind the new
// end are deleted, and the key right behind it ends the list for the server
// whatever stands further on.
struct AccessWritePlan {
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> deletes;
};
AccessWritePlan PlanAccessWrite(const std::vector<std::string>& values, size_t stored);

// A log file name the page may ask the server for: letters, digits, '.',
// '_' and '-', at most 126 characters, not starting with '.'.
bool ReadLogFileName(std::string_view text, std::string* name);

// dnsYYMMDD.log (daily) or dnsYYMM.log, local time, as the server names it.
std::string TodaysLogFileName(time_t when, bool daily);

// The last `limit` lines holding `query` (ASCII letters without regard to
// case; an empty query holds every line), and how many earlier ones were cut.
class LogMatches {
 public:
  LogMatches(std::string query, size_t limit);
  void Add(std::string line);
  const std::deque<std::string>& lines() const { return lines_; }
  size_t cut() const { return cut_; }

 private:
  std::string query_;
  size_t limit_;
  std::deque<std::string> lines_;
  size_t cut_ = 0;
};
