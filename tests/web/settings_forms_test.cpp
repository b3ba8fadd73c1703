/*
 * Exercises the readers behind the preferences, access list and log requests. A form reaches them
 * as a FormLookup, a function from field name to text, and problems come back as FieldErrors that
 * name the field. An access entry goes from ReadAccessEntry through AccessValueText to its stored
 * text, and PlanAccessWrite turns a whole list into numbered writes and deletes. The log tests
 * cover which file names are accepted, the name for a given day and the bounded list of matching
 * lines.
 */
#include "web/settings_forms.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// A field that was not sent reads as empty, so the readers cannot tell it from one left blank. The
// map is captured by value because the returned function outlives the argument.
FormLookup Form(std::map<std::string, std::string> values) {
  return [values](const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
}

std::vector<std::string> Fields(const FieldErrors& errors) {
  std::vector<std::string> fields;
  for (const FieldError& e : errors) fields.push_back(e.field);
  return fields;
}

TEST(PreferencesForm, EmptyFieldsGiveTheSheetsDefaultsAndBoxesReadAsTicked) {
  PreferencesForm form;
  FieldErrors errors;
  // "Blocking" is sent as "0" and counts as unticked; a box is not on merely because its field is
  // there.
  ASSERT_TRUE(ReadPreferencesForm(Form({{"Log", "1"}, {"CreateLog", "1"}, {"CacheAddresses", "1"}, {"Blocking", "0"}}),
                                  true, &form, &errors));
  EXPECT_TRUE(form.log);
  EXPECT_TRUE(form.daily);
  EXPECT_TRUE(form.cache_addresses);
  EXPECT_FALSE(form.blocking);
  EXPECT_EQ(form.server_ttl, 0u);
  EXPECT_EQ(form.client_ttl, 0xFFFFFFFFu);
  EXPECT_EQ(form.cache_entries, 2048u);
  EXPECT_EQ(form.cache_a, 32u);
  EXPECT_EQ(form.serve_stale, 0u);
}

TEST(PreferencesForm, ServersAreCheckedAndKeptInTheirRows) {
  struct Case {
    std::map<std::string, std::string> values;
    std::vector<std::string> bad;  // fields with an error, in form order
    // Rows keep their index: with DNS1 and DNS3 filled, address[1] stays empty instead of DNS3
    // moving up. Addresses are stored trimmed, IPv6 in lower case. A zone such as "%lo" is allowed
    // here, unlike in an access entry, but a prefix length is not.
    const char* address[4];
  } cases[] = {
      {{{"DNS1", " 192.0.2.53 "}, {"DNS3", "2001:DB8::53"}, {"DNS-Name3", "dns.example"}},
       {},
       {"192.0.2.53", "", "2001:db8::53", ""}},
      {{{"DNS2", "fe80::1%lo"}}, {}, {"", "fe80::1%lo", "", ""}},
      {{{"DNS1", "192.0.2"}}, {"DNS1"}, {}},
      {{{"DNS1", "2001:db8::1x"}}, {"DNS1"}, {}},
      {{{"DNS1", "fd00::1/64"}}, {"DNS1"}, {}},
      {{{"DNS1", "0.0.0.0"}, {"DNS2", "::"}}, {"DNS1", "DNS2"}, {}},
      {{{"DNS4", "10.0.0.1\n"}}, {"DNS4"}, {}},
      // A name without its server would be dropped unseen.
      {{{"DNS-Name2", "dns.example"}}, {"DNS-Name2"}, {}},
      {{{"DNS1", "10.0.0.1"}, {"DNS-Name1", "a\x01"}}, {"DNS-Name1"}, {}},
      {{{"DNS1", "10.0.0.1"}, {"DNS-Name1", std::string(256, 'a')}}, {"DNS-Name1"}, {}},
  };
  for (const Case& c : cases) {
    PreferencesForm form;
    FieldErrors errors;
    const bool ok = ReadPreferencesForm(Form(c.values), true, &form, &errors);
    EXPECT_EQ(Fields(errors), c.bad) << c.values.begin()->second;
    EXPECT_EQ(ok, c.bad.empty());
    // Refused rows list no addresses, so their four pointers are null and must not reach the
    // string comparison below.
    if (!ok) continue;
    for (int k = 0; k < 4; k++) EXPECT_EQ(form.forwarders.address[k], c.address[k]) << k;
  }
  PreferencesForm form;
  FieldErrors errors;
  ASSERT_TRUE(ReadPreferencesForm(Form({{"DNS1", "10.0.0.1"}, {"DNS-Name1", " dns.example "}}), true, &form, &errors));
  EXPECT_EQ(form.forwarders.name[0], "dns.example");
}

TEST(PreferencesForm, AutomaticServersLeaveTheRowsUnread) {
  PreferencesForm form;
  FieldErrors errors;
  // With false as the second argument, a text that would otherwise be refused in DNS1 raises no
  // error, and the ticked UseTLS is ignored as well.
  ASSERT_TRUE(ReadPreferencesForm(Form({{"DNS1", "not an address"}, {"UseTLS", "1"}}), false, &form, &errors));
  EXPECT_TRUE(form.forwarders.address[0].empty());
  EXPECT_FALSE(form.use_tls);
}

TEST(PreferencesForm, NumbersOutsideTheirRangeRefuseTheWholeForm) {
  struct Case {
    const char* field;
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"ClientTTL", "4294967295", true, 0xFFFFFFFFu},
      {"ClientTTL", "4294967296", false, 0},
      {"ServerTTL", "2147483647", true, 2147483647u},
      {"ServerTTL", "2147483648", false, 0},
      {"ServeStale", "86400", true, 86400},
      {"ServeStale", "-1", false, 0},
      {"CacheEntries", "12abc", false, 0},
      {"CacheA", " 8 ", true, 8},
      {"CacheAAAA", "0x10", false, 0},
  };
  for (const Case& c : cases) {
    PreferencesForm form;
    form.log = true;  // must stay as it was when the form is refused
    FieldErrors errors;
    // Log is sent empty, which reads as unticked, so storing the boxes before the number is
    // checked would turn form.log false.
    const bool ok = ReadPreferencesForm(Form({{c.field, c.text}, {"Log", ""}}), true, &form, &errors);
    ASSERT_EQ(ok, c.ok) << c.field << "=" << c.text;
    if (!ok) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].field, c.field);
      EXPECT_EQ(errors[0].detail, std::to_string(PreferencesNumberMax(c.field)) + ".");
      EXPECT_TRUE(form.log) << "a refused form changes nothing";
      continue;
    }
    // Fields without a branch of their own fall through to cache_a. An accepted row for
    // CacheEntries or CacheAAAA would need a new branch.
    const uint32_t got = std::string(c.field) == "ClientTTL"    ? form.client_ttl
                         : std::string(c.field) == "ServerTTL"  ? form.server_ttl
                         : std::string(c.field) == "ServeStale" ? form.serve_stale
                                                                : form.cache_a;
    EXPECT_EQ(got, c.value) << c.field;
  }
}

TEST(AccessEntry, FieldsAsTheSecurityDialogTakesThem) {
  struct Case {
    std::map<std::string, std::string> values;
    std::vector<std::string> bad;
    // Null when the entry is refused. "Q" is written with a space behind it and "U" without, so Q
    // alone gives "Q ," and U alone "U,". With neither address given the range is "*", and an
    // IPv4-mapped address is written as plain IPv4.
    const char* value;  // as written to the settings
  } cases[] = {
      {{{"Q", "1"}, {"first", "*"}}, {}, "Q ,*"},
      {{{"Q", "1"}, {"Z", "1"}, {"U", "1"}}, {}, "Q Z U,*"},
      {{{"U", "1"}, {"first", " 192.168.1.0 "}, {"last", "192.168.1.255"}}, {}, "U,192.168.1.0-192.168.1.255"},
      {{{"Q", "1"}, {"first", "FD00::1"}, {"last", "fd00::ff"}}, {}, "Q ,fd00::1-fd00::ff"},
      {{{"Q", "1"}, {"first", "::ffff:10.0.0.1"}}, {}, "Q ,10.0.0.1"},
      // A range without its start names its last address, as the dialog writes it.
      {{{"Q", "1"}, {"first", "*"}, {"last", "10.0.0.9"}}, {}, "Q ,-10.0.0.9"},
      {{{"first", "10.0.0.1"}}, {"Q"}, nullptr},
      {{{"Q", "1"}, {"first", "10.0.0.1"}, {"last", "::1"}}, {"last"}, nullptr},
      {{{"Q", "1"}, {"first", "10.77.1.300"}}, {"first"}, nullptr},
      {{{"Q", "1"}, {"first", "10.88.0"}}, {"first"}, nullptr},
      {{{"Q", "1"}, {"first", "2001:db8::1x"}}, {"first"}, nullptr},
      {{{"Q", "1"}, {"first", "fd00::/64"}}, {"first"}, nullptr},
      {{{"Q", "1"}, {"first", "fe80::1%eth0"}}, {"first"}, nullptr},
      {{{"Q", "1"}, {"first", "host.name"}}, {"first"}, nullptr},
      {{{"Q", "1"}, {"first", "10.0.0.1,Q Z U"}}, {"first"}, nullptr},
      {{{"Q", "1"}, {"last", "10.0.0.1-10.0.0.2"}}, {"last"}, nullptr},
      {{{"first", "x"}, {"last", "y"}}, {"Q", "first", "last"}, nullptr},
  };
  for (const Case& c : cases) {
    AccessRowText row;
    FieldErrors errors;
    const bool ok = ReadAccessEntry(Form(c.values), &row, &errors);
    const std::string label = c.values.count("first") ? c.values.at("first") : "(no first)";
    EXPECT_EQ(Fields(errors), c.bad) << label;
    ASSERT_EQ(ok, c.value != nullptr) << label;
    if (ok) {
      EXPECT_EQ(AccessValueText(row), c.value) << label;
    }
  }
}

TEST(AccessEntry, WritePlanEndsTheListRightBehindItsLastKey) {
  struct Case {
    std::vector<std::string> values;
    size_t stored;
    // Deletes run from the first unused number up to the stored count, and there is at least one.
    // With 1 value over 3 stored they are 1, 2 and 3; with 2 over 1 it is just 2, so no older key
    // there continues the list.
    std::vector<std::string> deletes;
  } cases[] = {
      {{"Q,*"}, 0, {"1"}},
      {{"Q,*", "U,10.0.0.1"}, 1, {"2"}},
      {{"Q,*"}, 3, {"1", "2", "3"}},
      {{}, 2, {"0", "1", "2"}},
  };
  for (const Case& c : cases) {
    const AccessWritePlan plan = PlanAccessWrite(c.values, c.stored);
    ASSERT_EQ(plan.writes.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); i++) {
      EXPECT_EQ(plan.writes[i].first, std::to_string(i));
      EXPECT_EQ(plan.writes[i].second, c.values[i]);
    }
    EXPECT_EQ(plan.deletes, c.deletes) << c.values.size() << " over " << c.stored;
  }
}

TEST(LogRequest, FileNamesAreOnlyPlainNamesOfTheLogFolder) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"dns2701.log", true},    {"dns270104.log", true}, {"", false},
      {"../etc/passwd", false}, {"/var/log/x", false},   {".hidden", false},
      {"dns 27.log", false},    {"dns\n27.log", false},  {"a%2fb", false},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(ReadLogFileName(c.text, &name), c.ok) << c.text;
  }
  std::string name;
  // 126 characters is the longest name taken.
  EXPECT_TRUE(ReadLogFileName(std::string(126, 'a'), &name));
  EXPECT_FALSE(ReadLogFileName(std::string(127, 'a'), &name));
}

TEST(LogRequest, TodaysFileFollowsCreateLog) {
  // Fixes the zone: at exactly midnight UTC, local time further west is still the 6th. The setting
  // stays in force for later tests in the same process.
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t when = 1799280000;  // 2027-01-07 00:00 UTC
  EXPECT_EQ(TodaysLogFileName(when, true), "dns270107.log");
  EXPECT_EQ(TodaysLogFileName(when, false), "dns2701.log");
}

TEST(LogRequest, MatchesKeepTheLastLinesAndCountWhatWasCut) {
  // Case is ignored, so four of the five lines match. The last two are kept and the other two
  // counted as cut; "2 reply" is in neither number.
  LogMatches matches("QUERY", 2);
  for (const char* line : {"1 query a", "2 reply", "3 Query b", "4 QUERY c", "5 query d"}) matches.Add(line);
  ASSERT_EQ(matches.lines().size(), 2u);
  EXPECT_EQ(matches.lines()[0], "4 QUERY c");
  EXPECT_EQ(matches.lines()[1], "5 query d");
  EXPECT_EQ(matches.cut(), 2u);

  // An empty search text matches both lines, the empty one included.
  LogMatches every("", 10);
  every.Add("a");
  every.Add("");
  EXPECT_EQ(every.lines().size(), 2u);
  EXPECT_EQ(every.cut(), 0u);
}

}  // namespace
