/*
 * Pins how request texts are read and how a helper program is run. The readers take raw text and
 * either give a value or refuse it. A refused handle or block name leaves the output argument as
 * it was, while the refresh count and service verb fall back to 0 and an empty string. RunProgram
 * takes an argument vector and a limit in milliseconds, and reports start, exit code, output and
 * timeout separately.
 */
#include "web/list_params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/service_run.h"

namespace {

TEST(ListParams, Handles) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t handle;
  } cases[] = {
      {"1", true, 1},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"000000000000000000042", false, 0},  // over 20 digits
      {"0", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"12a", false, 0},
      {" 5", false, 0},
      {"5x", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // 7 is no row's expected handle, so a refused text that still wrote a partial value, such as
    // 12 from "12a", would show.
    uint64_t handle = 7;
    EXPECT_EQ(ReadHandleParam(c.text, &handle), c.ok) << c.text;
    EXPECT_EQ(handle, c.ok ? c.handle : 7) << c.text;
  }
}

TEST(ListParams, BlockListsAndSmallValues) {
  int view = -1;
  EXPECT_TRUE(ReadBlockListParam("domain", &view));
  EXPECT_EQ(view, 2);
  EXPECT_TRUE(ReadBlockListParam("hosts", &view));
  EXPECT_EQ(view, 3);
  for (const char* bad : {"", "Domain", "2", "host", "hosts "}) EXPECT_FALSE(ReadBlockListParam(bad, &view)) << bad;

  EXPECT_EQ(ReadRefreshCount("0"), 0);
  EXPECT_EQ(ReadRefreshCount("359"), 359);
  // There is no error result: a refused count and a real 0 look the same to the caller. "9999999"
  // is refused although it is a plain number.
  for (const char* bad : {"", "-3", "12a", "9999999", "1e3"}) EXPECT_EQ(ReadRefreshCount(bad), 0) << bad;

  EXPECT_EQ(ReadServiceVerb("start"), "start");
  EXPECT_EQ(ReadServiceVerb("stop"), "stop");
  for (const char* bad : {"", "restart", "Start", "start;reboot"}) EXPECT_EQ(ReadServiceVerb(bad), "") << bad;
}

TEST(ListParams, BlockNames) {
  // 255 characters is the limit for the name itself. A leading "*." and one final dot are not
  // counted, so the 258-character row passes while the 256-character one is too long.
  const std::string longest = std::string(251, 'a') + ".com";  // 255
  struct Case {
    std::string text;
    BlockNameFault fault;
    std::string name;
  } cases[] = {
      {"ads.example.com", BlockNameFault::kNone, "ads.example.com"},
      {"  Ads.Example.COM.  ", BlockNameFault::kNone, "Ads.Example.COM."},
      {"*.tracker.net", BlockNameFault::kNone, "*.tracker.net"},
      {"ad?.+x*.org", BlockNameFault::kNone, "ad?.+x*.org"},
      {longest, BlockNameFault::kNone, longest},
      {"*." + longest + ".", BlockNameFault::kNone, "*." + longest + "."},  // both dropped before the count
      {longest + "x", BlockNameFault::kTooLong, ""},
      {"", BlockNameFault::kEmpty, ""},
      {" \t ", BlockNameFault::kEmpty, ""},
      {"two words", BlockNameFault::kBadText, ""},
      {"tab\there", BlockNameFault::kBadText, ""},
      {"line\nbreak", BlockNameFault::kBadText, ""},
      {std::string("nul\0x", 5), BlockNameFault::kBadText, ""},
      {"del\x7f", BlockNameFault::kBadText, ""},
      {"#comment", BlockNameFault::kBadText, ""},
      {"*.#x", BlockNameFault::kBadText, ""},
      {"*.", BlockNameFault::kBadText, ""},
      {"...", BlockNameFault::kBadText, ""},
      {"192.168.1.10", BlockNameFault::kAddress, ""},
      {"10.0.0.1.", BlockNameFault::kAddress, ""},
      {"fe80::1", BlockNameFault::kAddress, ""},
      {"10.0.0.256", BlockNameFault::kNone, "10.0.0.256"},  // not an address, a name the server may store
  };
  for (const Case& c : cases) {
    std::string name = "unchanged";
    EXPECT_EQ(ReadBlockNameField(c.text, &name), c.fault) << c.text;
    EXPECT_EQ(name, c.fault == BlockNameFault::kNone ? c.name : "unchanged") << c.text;
  }
}

TEST(ServiceRun, ExitCodeAndOutputWithoutShell) {
  // Shell syntax in an argument reaches the program as it is.
  ProgramResult echo = RunProgram({"echo", "start", "$(id)", ";", "DNSserver"}, 3000);
  EXPECT_TRUE(echo.started);
  EXPECT_FALSE(echo.timed_out);
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.output, "start $(id) ; DNSserver\n");

  // stderr lands in the same output text as stdout.
  ProgramResult failing = RunProgram({"sh", "-c", "echo oops >&2; exit 3"}, 3000);
  EXPECT_EQ(failing.exit_code, 3);
  EXPECT_EQ(failing.output, "oops\n");

  ProgramResult missing = RunProgram({"/nonexistent/systemctl", "start"}, 3000);
  EXPECT_FALSE(missing.started);

  // Of 100000 bytes only 4096 are kept, but the rest must still be read: with a full or closed
  // pipe, head could not end with 0.
  ProgramResult flood = RunProgram({"sh", "-c", "head -c 100000 /dev/zero"}, 3000);
  EXPECT_EQ(flood.exit_code, 0);
  EXPECT_EQ(flood.output.size(), 4096u);
}

TEST(ServiceRun, HungProgramIsStoppedAtTheBound) {
  // The child that keeps the output open is stopped too (same group).
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe, so killing sh alone could leave a reader
  // waiting 30 seconds for its end. The 3-second check gives a slow machine room above the 300 ms
  // limit and still catches that wait.
  ProgramResult hung = RunProgram({"sh", "-c", "sleep 30 & sleep 30"}, 300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(hung.started);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
