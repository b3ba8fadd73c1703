#include "panel/record_rows.h"

#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/reverse_name.h"
#include "common/control_message.h"
#include "panel/control_client.h"

namespace {

constexpr size_t kRecordHead = 40;
constexpr size_t kOwnerOffset = 34;

// memcpy, because the fields sit in a byte buffer with no promised alignment; the value is in host
// byte order.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t U64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// A NUL-terminated text inside [p, end); false when it runs past the end.
bool TextAt(const uint8_t* p, const uint8_t* end, std::string* out) {
  if (p >= end) return false;
  const void* nul = memchr(p, 0, static_cast<size_t>(end - p));
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
  return true;
}

std::string Dotted(const uint8_t* b) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

uint32_t CommandOf(int view) {
  switch (view) {
    case kViewDatabase:
      return kCmdWalkZone;
    case kViewCache:
      return kCmdWalkCache;
    case kViewDomainBlocks:
      return kCmdWalkDomainList;
    default:
      return kCmdWalkHostsList;
  }
}

uint32_t MinimumOf(int view) { return view <= kViewCache ? 40 : view == kViewDomainBlocks ? 16 : 8; }

}  // namespace

bool FormatRecordRow(const uint8_t* copy, size_t length, bool cache, uint32_t now, ListRow* row) {
  if (length < kRecordHead) return false;
  const uint8_t* end = copy + length;
  uint32_t type = U32(copy + 28);
  uint32_t value = U32(copy + 20);
  uint32_t ttl = U32(copy + 16);
  std::string owner, target;
  if (!TextAt(copy + kOwnerOffset, end, &owner)) return false;
  const uint8_t* data = copy + kOwnerOffset + owner.size() + 1;
  if (owner.size() != copy[33]) return false;
  row->handle = U64(copy);
  row->name = owner + ".";
  char text[320];
  switch (type) {
    case 1:
      row->type = "A";
      row->resource = Dotted(copy + 20);
      break;
    case 2:
    case 5:
      if (!TextAt(data, end, &target)) return false;
      row->type = type == 2 ? "NS" : "CNAME";
      row->resource = target + ".";
      break;
    case 12: {
      if (!cache) return false;
      if (copy[32] == 16) {
        // An IPv6 address: its 16 bytes are the entry's data.
        if (end - data < 16) return false;
        char name[kIp6ReverseNameSize];
        row->name = std::string(FormatIp6ReverseName(data, name)) + ".";
      } else {
        const uint8_t* b = copy + 20;
        snprintf(text, sizeof text, "%u.%u.%u.%u.in-addr.arpa.", b[3], b[2], b[1], b[0]);
        row->name = text;
      }
      row->type = "PTR";
      row->resource = owner + ".";
      break;
    }
    case 15:
      if (!TextAt(data, end, &target)) return false;
      snprintf(text, sizeof text, "%u   %s.", value, target.c_str());
      row->type = "MX";
      row->resource = text;
      break;
    case 28: {
      if (end - data < 16) return false;
      char address[kIPv6TextSize];
      row->type = "AAAA";
      row->resource = FormatIPv6(data, address);
      break;
    }
    case 33:
      if (!TextAt(data, end, &target)) return false;
      snprintf(text, sizeof text, "%u %u %u   %s.", value >> 16, value & 0xFFFF,
               static_cast<unsigned>(copy[26] | copy[27] << 8), target.c_str());
      row->type = "SRV";
      row->resource = text;
      break;
    default:
      return false;
  }
  if (cache) {
    if (ttl < now) return false;
    row->ttl = std::to_string(ttl - now);
  } else {
    row->ttl = ttl == 0 ? std::string() : std::to_string(ttl);
  }
  return true;
}

bool FormatBlockRow(const uint8_t* copy, size_t length, int view, ListRow* row) {
  if (length < 20) return false;
  std::string name;
  if (!TextAt(copy + 20, copy + length, &name)) return false;
  uint32_t count = U32(copy + 16);
  row->handle = U64(copy);
  row->name = name + ".";
  row->type.clear();
  row->ttl.clear();
  row->resource = view == kViewDomainBlocks && count == 0 ? std::string() : std::to_string(count);
  return true;
}

int FillRows(int view, const ServerSettings& settings, uint32_t now, std::vector<ListRow>* rows) {
  rows->clear();
  if (view >= kViewDomainBlocks && settings.Blocking == 0) return 0;
  const uint32_t command = CommandOf(view);
  const uint32_t minimum = MinimumOf(view);
  uint8_t copy[kControlMessageSize];
  uint64_t next = 0;
  long fetched = 0;
  for (;;) {
    // Zero means "not started" here and "finished" after a reply; the check below leaves the loop
    // before a zero could restart the walk.
    int r = next == 0 ? QueryServer(command, 0, nullptr, minimum, copy) : QueryServer(command, 8, &next, minimum, copy);
    if (r <= 0) {
      if (view == kViewDomainBlocks) rows->clear();
      return r < 0 ? -1 : 0;
    }
    const size_t length = ControlBuffer().Size;
    fetched++;
    ListRow row;
    if (view <= kViewCache) {
      // A record the formatter rejects is left out, but its next handle is still followed.
      if (FormatRecordRow(copy, length, view == kViewCache, now, &row)) rows->push_back(std::move(row));
      next = U64(copy + 8);
    } else {
      if (FormatBlockRow(copy, length, view, &row)) rows->push_back(std::move(row));
      next = U64(copy + 8);
      if (view == kViewDomainBlocks && rows->size() >= 4096) return 0;
    }
    if (next == 0) return 0;
    // fetched counts the skipped records too, so even a chain that never reaches zero ends: with
    // CacheEntries at 100 the walk stops after the 101st reply.
    if (view == kViewCache && fetched > settings.CacheEntries) return 0;
  }
}

namespace {

int Sign(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// A text without a NUL in its range counts as empty and so sorts first.
int CompareText(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  std::string x, y;
  TextAt(a, a + a_length, &x);
  TextAt(b, b + b_length, &y);
  return x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
}

}  // namespace

int CompareRows(int view, int column, uint64_t a, uint64_t b) {
  if (view == kViewHostBlocks) return 0;
  const uint32_t command = CommandOf(view);
  const uint32_t minimum = view == kViewDomainBlocks ? 16 : 40;
  uint8_t x[kControlMessageSize], y[kControlMessageSize];
  if (QueryServer(command, 8, &a, minimum, x) != 1) return 0;
  size_t x_length = ControlBuffer().Size;
  if (QueryServer(command, 8, &b, minimum, y) != 1) return 0;
  size_t y_length = ControlBuffer().Size;
  if (view == kViewDomainBlocks) {
    if (column == 0 && (x_length <= 20 || y_length <= 20)) return 0;
    if (column == 0) return CompareText(x + 20, x_length - 20, y + 20, y_length - 20);
    if (column == 2) return Sign(U32(x + 16), U32(y + 16));
    return 0;
  }
  switch (column) {
    case 0:
      return CompareText(x + kOwnerOffset, x_length - kOwnerOffset, y + kOwnerOffset, y_length - kOwnerOffset);
    case 1:
      // Types sort by number, not by the text shown: MX (15) comes before AAAA (28).
      return Sign(U32(x + 28), U32(y + 28));
    case 2: {
      uint32_t vx = U32(x + 20), vy = U32(y + 20);
      // The texts behind the owners decide only when both value words are zero. With an owner of
      // 11 characters that text starts at 34 + 11 + 1 = 46.
      if (vx != 0 || vy != 0) return Sign(vx, vy);
      size_t ox = kOwnerOffset + strnlen(reinterpret_cast<char*>(x) + kOwnerOffset, x_length - kOwnerOffset) + 1;
      size_t oy = kOwnerOffset + strnlen(reinterpret_cast<char*>(y) + kOwnerOffset, y_length - kOwnerOffset) + 1;
      if (ox >= x_length || oy >= y_length) return 0;
      return CompareText(x + ox, x_length - ox, y + oy, y_length - oy);
    }
    case 3:
      return Sign(U32(x + 16), U32(y + 16));
    default:
      return 0;
  }
}

int RemoveRow(int view, uint64_t handle) {
  switch (view) {
    case kViewDatabase:
      return SendCommand(kCmdRemoveRecord, 8, &handle);
    case kViewCache:
      return SendCommand(kCmdRemoveCacheEntry, 8, &handle);
    default:
      // Both block lists share this command, so the view number goes along to tell them apart.
      return SendCommand(kCmdRemoveBlockEntry, static_cast<uint32_t>(view), &handle, 8);
  }
}
