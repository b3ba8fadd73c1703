/*
 * Checks that CutReply shortens a DNS reply to a byte limit without splitting a record. Replies
 * are built by hand, cut in place, then parsed again, so the header counts must agree with the
 * records left behind.
 */
#include "server/engine/reply_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/dns_message.h"
#include "tests/support/dns_wire.h"

namespace {

// A reply to "big.example.test A" with the given A records in each section,
// every owner a pointer to the question.
std::vector<uint8_t> Reply(int answers, int authority, int additional) {
  std::vector<uint8_t> m = BuildQuery("big.example.test", kTypeA);
  // Sets the QR bit, turning the query header into a response.
  m[2] |= 0x80;
  Put16(m.data() + kOffsetAnCount, static_cast<uint16_t>(answers));
  Put16(m.data() + kOffsetNsCount, static_cast<uint16_t>(authority));
  Put16(m.data() + kOffsetArCount, static_cast<uint16_t>(additional));
  // One loop serves all three sections because they lie back to back; only the header counts
  // divide them.
  for (int i = 0; i < answers + authority + additional; i++) {
    // 0xC0, 12 points at the name right after the 12-byte header. The index fills the last two
    // address bytes, keeping records distinct.
    uint8_t r[16] = {
        0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    m.insert(m.end(), r, r + sizeof r);
  }
  return m;
}

TEST(CutReplyTest, CutsAtARecordBoundaryWithTcAndMatchingCounts) {
  struct Case {
    int answers, authority, additional;
    size_t limit;
    size_t kept_answers, kept_authority, kept_additional;
    bool tc;
  } cases[] = {
      {150, 0, 0, 512, 29, 0, 0, true},  // 12 + 22 question bytes, 16 per record
      {150, 0, 0, 1232, 74, 0, 0, true}, {150, 0, 0, 4096, 150, 0, 0, false},
      {20, 5, 10, 512, 20, 5, 4, true},  // cut among the additional records
      {10, 0, 0, 20, 0, 0, 0, true},     // not even the question fits
  };
  // At limit 512, 34 + 29 * 16 = 498 fits and a 30th record would reach 514.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answers) + " answers, limit " + std::to_string(c.limit));
    std::vector<uint8_t> m = Reply(c.answers, c.authority, c.additional);
    size_t n = CutReply(m.data(), m.size(), c.limit);
    // The 12-byte header is the floor, even for a smaller limit.
    EXPECT_LE(n, std::max<size_t>(c.limit, 12));
    ParsedReply p = ParseReply(m.data(), n);
    ASSERT_TRUE(p.ok) << ldns_get_errorstr_by_id(p.status);
    EXPECT_EQ(p.tc, c.tc);
    EXPECT_EQ(p.answer.size(), c.kept_answers);
    EXPECT_EQ(p.authority.size(), c.kept_authority);
    EXPECT_EQ(p.additional.size(), c.kept_additional);
    if (!c.tc) {
      EXPECT_EQ(n, m.size());
    }
  }
}

}  // namespace
