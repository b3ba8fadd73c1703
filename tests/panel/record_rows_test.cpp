#include "panel/record_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/block_entry.h"
#include "common/cache_entry.h"
#include "server/store/zone_database.h"

namespace {

// Expiry times are given relative to this, so kNow + 300 must show as 300 whenever the test runs.
constexpr uint32_t kNow = 1'700'000'000;

// Puts the four bytes into memory in written order, which is network order on any host.
uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t raw[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, raw, 4);
  return v;
}

// A record copy as the server sends it: the head, the owner with its NUL,
// then the data (text with NUL, or 16 raw bytes), padded to the block size.
template <typename Head>
std::vector<uint8_t> Copy(Head head, const std::string& owner, const std::string& data, bool text) {
  head.NameLength = static_cast<uint8_t>(owner.size());
  head.DataLength = static_cast<uint8_t>(data.size());
  // The zero fill supplies both NULs and the padding. For owner "s" and data "srv.example" the
  // size is 40 + 1 + 11 = 52: the owner is at 34, its NUL at 35, the data at 36 to 46 and the last
  // NUL at 47.
  std::vector<uint8_t> bytes(40 + owner.size() + data.size(), 0);
  memcpy(bytes.data(), &head, 34);  // the owner starts inside the head's tail
  memcpy(bytes.data() + 34, owner.data(), owner.size());
  memcpy(bytes.data() + 35 + owner.size(), data.data(), data.size());
  if (text) {
    EXPECT_EQ(bytes[35 + owner.size() + data.size()], 0);
  }
  return bytes;
}

// `key` is the address for A and PTR, the preference for MX, and priority and weight in its upper
// and lower 16 bits for SRV. `expiry` is a point in time, unlike the `ttl` of ZoneCopy, which is a
// lifetime.
std::vector<uint8_t> CacheCopy(uint32_t type, const std::string& owner, uint32_t expiry, uint32_t key,
                               uint16_t port = 0, const std::string& data = "", bool text = true) {
  CacheEntry e{};
  e.Handle = 0x1122334455667788;
  e.Next = 9;
  e.Expiry = expiry;
  e.Key = key;
  e.Aux = port;
  e.Type = type;
  return Copy(e, owner, data, text);
}

std::vector<uint8_t> ZoneCopy(uint32_t type, const std::string& owner, uint32_t ttl, uint32_t value, uint16_t port = 0,
                              const std::string& data = "", bool text = true) {
  ZoneRecord r{};
  r.Handle = 42;
  r.Next = 0;
  r.TTL = ttl;
  r.Value = value;
  r.LocalFlag = 1;
  r.Port = port;
  r.Type = type;
  return Copy(r, owner, data, text);
}

// The first `length` bytes in a heap block of exactly that size, so that a
// read past the length is an out-of-bounds read for AddressSanitizer.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& bytes, size_t length) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[length]);
  memcpy(p.get(), bytes.data(), length);
  return p;
}

bool RecordRow(const std::vector<uint8_t>& bytes, size_t length, bool cache, ListRow* row) {
  auto p = Exact(bytes, length);
  return FormatRecordRow(p.get(), length, cache, kNow, row);
}
bool RecordRow(const std::vector<uint8_t>& bytes, bool cache, ListRow* row) {
  return RecordRow(bytes, bytes.size(), cache, row);
}

const uint8_t kV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The length is given because the address contains zero bytes, at which a C string would end after
// four bytes.
const std::string kV6Bytes(reinterpret_cast<const char*>(kV6), 16);

TEST(FormatRecordRow, RowTextsPerType) {
  struct Case {
    const char* what;
    std::vector<uint8_t> copy;
    bool cache;
    const char *name, *type, *resource, *ttl;
  } cases[] = {
      {"cached PTR", CacheCopy(12, "host.example", kNow + 300, Address(192, 0, 2, 5)), true, "5.2.0.192.in-addr.arpa.",
       "PTR", "host.example.", "300"},
      {"cached IPv6 PTR", CacheCopy(12, "host.example", kNow + 300, 0, 0, kV6Bytes, false), true,
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", "PTR", "host.example.", "300"},
      {"MX", ZoneCopy(15, "example", 3600, 10, 0, "mail.example"), false, "example.", "MX", "10   mail.example.",
       "3600"},
      {"SRV", ZoneCopy(33, "_https._tcp.example", 60, 1u << 16 | 2, 443, "srv.example"), false, "_https._tcp.example.",
       "SRV", "1 2 443   srv.example.", "60"},
      {"SRV with 16-bit extremes", CacheCopy(33, "s", kNow, 0xFFFF0000u, 65535, "t"), true, "s.", "SRV",
       "65535 0 65535   t.", "0"},
      {"A", ZoneCopy(1, "www.example", 86400, Address(192, 0, 2, 1)), false, "www.example.", "A", "192.0.2.1", "86400"},
      {"NS", ZoneCopy(2, "example", 1, 0, 0, "ns1.example"), false, "example.", "NS", "ns1.example.", "1"},
      {"CNAME", CacheCopy(5, "alias.example", kNow + 5, 0, 0, "real.example"), true, "alias.example.", "CNAME",
       "real.example.", "5"},
      {"AAAA", ZoneCopy(28, "v6.example", 7, 0, 0, kV6Bytes, false), false, "v6.example.", "AAAA", "2001:db8::1", "7"},
      {"database TTL 0 shows an empty column", ZoneCopy(1, "a", 0, Address(10, 0, 0, 1)), false, "a.", "A", "10.0.0.1",
       ""},
      {"cache entry expiring now", CacheCopy(1, "a", kNow, Address(10, 0, 0, 1)), true, "a.", "A", "10.0.0.1", "0"},
      {"empty owner", ZoneCopy(2, "", 5, 0, 0, "ns.example"), false, ".", "NS", "ns.example.", "5"},
  };
  for (const Case& c : cases) {
    ListRow row;
    row.ttl = "stale";
    ASSERT_TRUE(RecordRow(c.copy, c.cache, &row)) << c.what;
    EXPECT_EQ(row.name, c.name) << c.what;
    EXPECT_EQ(row.type, c.type) << c.what;
    EXPECT_EQ(row.resource, c.resource) << c.what;
    EXPECT_EQ(row.ttl, c.ttl) << c.what;
  }
  ListRow row;
  ASSERT_TRUE(RecordRow(CacheCopy(1, "a", kNow + 1, 0), true, &row));
  EXPECT_EQ(row.handle, 0x1122334455667788u);
}

TEST(FormatRecordRow, RecordsTheViewLeavesOut) {
  ListRow row;
  // One second past expiry is out, while an entry expiring exactly now still shows, with 0.
  EXPECT_FALSE(RecordRow(CacheCopy(1, "a", kNow - 1, Address(10, 0, 0, 1)), true, &row)) << "expired";
  EXPECT_FALSE(RecordRow(CacheCopy(12, "h", 5, Address(10, 0, 0, 1)), true, &row)) << "expired PTR";
  EXPECT_FALSE(RecordRow(ZoneCopy(12, "host.example", 60, Address(192, 0, 2, 5)), false, &row))
      << "PTR in the database view";
  // The low 16 bits of 0x10001 are 1, the type of an A record, so the type must be compared in
  // full width.
  for (uint32_t type : {0u, 6u, 16u, 255u, 0x10001u}) {
    EXPECT_FALSE(RecordRow(ZoneCopy(type, "x", 60, 0, 0, "t"), false, &row)) << type;
    EXPECT_FALSE(RecordRow(CacheCopy(type, "x", kNow + 60, 0, 0, "t"), true, &row)) << type;
  }
  // The database TTL is a lifetime, not an expiry time: small values show.
  ASSERT_TRUE(RecordRow(ZoneCopy(1, "a", 5, 0), false, &row));
  EXPECT_EQ(row.ttl, "5");
}

TEST(FormatRecordRow, ShortOrInconsistentCopiesAreRefused) {
  // Every prefix shorter than what the record needs is refused, every longer
  // one accepted, and none is read past its length.
  struct Case {
    const char* what;
    std::vector<uint8_t> copy;
    bool cache;
    // The bytes up to the owner's NUL are 35 plus its length, then come the data and its NUL, or
    // 16 bytes for AAAA. The result is never below 40: the owner "ab" would need 37 and the CNAME
    // 38, yet both are refused until 40.
    size_t needed;
  } cases[] = {
      {"A with a long owner", ZoneCopy(1, "abcdefghij", 60, 1), false, 35 + 10},
      {"A with a short owner", ZoneCopy(1, "ab", 60, 1), false, 40},
      {"PTR", CacheCopy(12, "host.example", kNow + 1, 1), true, 35 + 12},
      {"NS", ZoneCopy(2, "abcdef", 60, 0, 0, "ns.example"), false, 35 + 6 + 11},
      {"CNAME", ZoneCopy(5, "a", 60, 0, 0, "b"), false, 40},
      {"MX", CacheCopy(15, "example", kNow + 1, 10, 0, "mail.example"), true, 35 + 7 + 13},
      {"SRV", ZoneCopy(33, "s", 60, 1, 443, "srv.example"), false, 35 + 1 + 12},
      {"AAAA", ZoneCopy(28, "v6.example", 60, 0, 0, kV6Bytes, false), false, 35 + 10 + 16},
  };
  for (const Case& c : cases) {
    for (size_t length = 0; length <= c.copy.size(); length++) {
      ListRow row;
      EXPECT_EQ(RecordRow(c.copy, length, c.cache, &row), length >= c.needed) << c.what << " " << length;
    }
  }

  ListRow row;
  for (int delta : {-1, 1, 200}) {
    std::vector<uint8_t> copy = ZoneCopy(2, "owner", 60, 0, 0, "target");
    // Byte 33 is the name length, here 5. With 4 the byte where the NUL should be is 'r', with 6
    // it is the 't' of the data, and with 205 it lies beyond the 51 bytes of the copy.
    copy[33] = static_cast<uint8_t>(copy[33] + delta);
    EXPECT_FALSE(RecordRow(copy, false, &row)) << "name length off by " << delta;
  }
  // An owner that fills the whole copy without a NUL.
  std::vector<uint8_t> unterminated = ZoneCopy(1, "abcdefgh", 60, 0);
  // The length byte still says 8, but the byte after those eight is now 'x', so the missing NUL is
  // the sole reason to refuse.
  std::fill(unterminated.begin() + 34, unterminated.end(), 'x');
  EXPECT_FALSE(RecordRow(unterminated, false, &row));
}

// The handle takes the first 8 bytes and the entry follows. The head is copied only up to Text,
// where the name begins, and the zero fill ends the name.
std::vector<uint8_t> BlockCopy(uint64_t handle, uint32_t hits, const std::string& name) {
  std::vector<uint8_t> bytes(8 + BlockEntrySize(name.size()), 0);
  BlockEntry head{};
  head.Next = 77;
  head.Hits = hits;
  memcpy(bytes.data(), &handle, 8);
  memcpy(bytes.data() + 8, &head, offsetof(BlockEntry, Text));
  memcpy(bytes.data() + 8 + offsetof(BlockEntry, Text), name.data(), name.size());
  return bytes;
}

bool BlockRow(const std::vector<uint8_t>& bytes, size_t length, int view, ListRow* row) {
  auto p = Exact(bytes, length);
  return FormatBlockRow(p.get(), length, view, row);
}

TEST(FormatBlockRow, Columns) {
  // No hits show as an empty column in the domain view but as 0 in the host view. 4000000000 does
  // not fit a signed 32-bit number, so the count must be printed as unsigned.
  struct Case {
    int view;
    uint32_t hits;
    const char* resource;
  } cases[] = {
      {kViewDomainBlocks, 0, ""},
      {kViewDomainBlocks, 7, "7"},
      {kViewHostBlocks, 0, "0"},
      {kViewHostBlocks, 4000000000u, "4000000000"},
  };
  for (const Case& c : cases) {
    // Filled with old values, so that the columns a block entry has no text for must be emptied
    // too.
    ListRow row{1, "old", "old", "old", "old"};
    std::vector<uint8_t> copy = BlockCopy(0xABCDEF, c.hits, "ads.example");
    ASSERT_TRUE(BlockRow(copy, copy.size(), c.view, &row));
    EXPECT_EQ(row.handle, 0xABCDEFu);
    EXPECT_EQ(row.name, "ads.example.");
    EXPECT_EQ(row.type, "");
    EXPECT_EQ(row.resource, c.resource) << c.view << " " << c.hits;
    EXPECT_EQ(row.ttl, "");
  }
}

TEST(FormatBlockRow, ShortCopiesAreRefused) {
  std::vector<uint8_t> copy = BlockCopy(1, 3, "*.ads");
  // 8 bytes of handle and 12 of entry before the text make 20, then come the five characters of
  // "*.ads" and the NUL: 26 in all. Padding behind that is not required.
  const size_t needed = 20 + 5 + 1;
  for (int view : {kViewDomainBlocks, kViewHostBlocks}) {
    for (size_t length = 0; length <= copy.size(); length++) {
      ListRow row;
      EXPECT_EQ(BlockRow(copy, length, view, &row), length >= needed) << view << " " << length;
    }
  }
}

}  // namespace
