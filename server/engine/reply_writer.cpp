#include "server/engine/reply_writer.h"

#include <cstring>

#include "common/dns_message.h"

namespace {

// A name as it lies in a message: its labels, each pointing at its length
// byte, with compression pointers already followed.
struct WireName {
  const uint8_t* labels[128];
  int count;
};

// Reads the name at `position`; returns the position behind it in the
// message (behind the first pointer when one was followed), or 0 when it is
// malformed: runs off the end, points into the header, uses reserved label
// bits, loops, or is longer than 255 bytes. With backward, every pointer
// must go below the one before (and the name's start), as the RFC has it.
size_t ReadWireName(const uint8_t* m, size_t length, size_t position, WireName* name, bool backward = false) {
  name->count = 0;
  size_t pos = position;
  size_t floor = position;  // with backward, pointers must go below this
  size_t resume = 0;
  size_t total = 1;
  for (int hops = 0;;) {
    if (pos >= length) return 0;
    uint8_t c = m[pos];
    if (c == 0) return resume ? resume : pos + 1;
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= length || ++hops > kMaxNamePointers) return 0;
      if (resume == 0) resume = pos + 2;
      pos = static_cast<size_t>(c & 0x3F) << 8 | m[pos + 1];
      // No name lives in the header, whose counts and flags may change.
      if (pos < kDnsHeaderSize) return 0;
      if (backward) {
        if (pos >= floor) return 0;
        floor = pos;
      }
      continue;
    }
    if (c >= 64 || pos + 1 + c > length || name->count == 128) return 0;
    total += 1u + c;
    if (total > 255) return 0;
    name->labels[name->count++] = m + pos;
    pos += 1u + c;
  }
}

uint8_t Lower(uint8_t c) { return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool SameLabel(const uint8_t* a, const uint8_t* b) {
  if (a[0] != b[0]) return false;
  for (size_t i = 1; i <= a[0]; i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Does the name at `offset` of the written message equal labels [from, count)?
bool WrittenNameEquals(const ReplyWriter& w, size_t offset, const WireName& name, int from) {
  int i = from;
  for (int hops = 0; hops < kMaxNamePointers;) {
    if (offset >= w.pos) return false;
    uint8_t c = w.base[offset];
    if (c >= 0xC0) {
      if (offset + 1 >= w.pos) return false;
      offset = static_cast<size_t>(c & 0x3F) << 8 | w.base[offset + 1];
      hops++;
      continue;
    }
    if (c == 0) return i == name.count;
    if (i == name.count || offset + 1 + c > w.pos || !SameLabel(w.base + offset, name.labels[i])) return false;
    offset += 1u + c;
    i++;
  }
  return false;
}

void Learn(ReplyWriter& w, size_t offset, uint16_t length) {
  if (w.names.count >= NameTable::kCapacity || offset >= 0x3FFF) return;
  w.names.offsets[w.names.count] = static_cast<uint16_t>(offset);
  w.names.lengths[w.names.count] = length;
  w.names.count++;
}

// Wire length of the name from each label on (the root's byte included).
void SuffixLengths(const WireName& name, uint16_t* lengths) {
  lengths[name.count] = 1;
  for (int i = name.count - 1; i >= 0; i--) {
    lengths[i] = static_cast<uint16_t>(lengths[i + 1] + 1 + name.labels[i][0]);
  }
}

// Writes the name, pointing at an earlier copy of its longest known suffix.
// False when it does not fit before `end`.
bool PutName(ReplyWriter& w, const WireName& name, size_t end, bool compress) {
  uint16_t lengths[129];
  int plain = name.count;  // labels written in full
  int target = -1;         // offset the rest points at
  if (compress) {
    SuffixLengths(name, lengths);
    for (int i = 0; i < name.count && target < 0; i++) {
      for (int e = 0; e < w.names.count; e++) {
        if (w.names.lengths[e] == lengths[i] && WrittenNameEquals(w, w.names.offsets[e], name, i)) {
          plain = i;
          target = w.names.offsets[e];
          break;
        }
      }
    }
  }
  size_t need = (target >= 0 ? 2 : 1);
  for (int i = 0; i < plain; i++) need += 1u + name.labels[i][0];
  if (w.pos + need > end) return false;
  for (int i = 0; i < plain; i++) {
    if (compress) Learn(w, w.pos, lengths[i]);
    size_t bytes = 1u + name.labels[i][0];
    memcpy(w.base + w.pos, name.labels[i], bytes);
    w.pos += bytes;
  }
  if (target >= 0) {
    w.base[w.pos++] = static_cast<uint8_t>(0xC0 | target >> 8);
    w.base[w.pos++] = static_cast<uint8_t>(target);
  } else {
    w.base[w.pos++] = 0;
  }
  return true;
}

}  // namespace

size_t SkipRecord(const uint8_t* message, size_t length, size_t position) {
  WireName owner;
  // Pointers only to what came before, so cutting behind a record keeps
  // every name of it whole.
  size_t next = ReadWireName(message, length, position, &owner, true);
  if (next == 0 || next + 10 > length) return 0;
  size_t end = next + 10 + Get16(message + next + 8);
  return end <= length ? end : 0;
}

EdnsRequest FindEdns(const uint8_t* request, size_t length) {
  EdnsRequest edns;
  if (length < kDnsHeaderSize || Get16(request + kOffsetArCount) == 0) return edns;
  size_t pos = kDnsHeaderSize;
  for (int i = Get16(request + kOffsetQdCount); i > 0; i--) {
    WireName name;
    size_t next = ReadWireName(request, length, pos, &name);
    if (next == 0 || next + 4 > length) return edns;
    pos = next + 4;
  }
  int records = Get16(request + kOffsetAnCount) + Get16(request + kOffsetNsCount) + Get16(request + kOffsetArCount);
  for (int i = 0; i < records && pos < length; i++) {
    size_t next = SkipRecord(request, length, pos);
    if (next == 0) break;
    if (request[pos] == 0 && Get16(request + pos + 1) == kTypeOPT) {
      edns.present = true;
      edns.udp_size = Get16(request + pos + 3);
      edns.version = request[pos + 6];
      break;
    }
    pos = next;
  }
  return edns;
}

size_t UdpReplyLimit(const EdnsRequest& edns) {
  if (!edns.present || edns.udp_size <= kPlainUdpReply) return kPlainUdpReply;
  return edns.udp_size < kMaxUdpReply ? edns.udp_size : kMaxUdpReply;
}

bool BeginReply(ReplyWriter& w, uint8_t* out, size_t limit, const uint8_t* source, size_t question_end,
                uint16_t question_count) {
  w.base = out;
  w.pos = 0;
  w.limit = limit;
  w.names.count = 0;
  if (question_end > limit) return false;
  memcpy(out, source, question_end);
  Put16(out + kOffsetQdCount, question_count);
  Put16(out + kOffsetAnCount, 0);
  Put16(out + kOffsetNsCount, 0);
  Put16(out + kOffsetArCount, 0);
  w.pos = question_end;
  // Owners in answers usually repeat the question: point at it. Only plain
  // labels are learned; a question with pointers is left as it came.
  size_t p = kDnsHeaderSize;
  for (int q = 0; q < question_count && p < question_end; q++) {
    WireName name;
    size_t next = ReadWireName(out, question_end, p, &name);
    if (next == 0) break;
    const uint8_t* expected = out + p;
    for (int i = 0; i < name.count && expected; i++) {
      expected = name.labels[i] == expected ? expected + 1 + expected[0] : nullptr;
    }
    if (expected != out + next - 1) break;  // a pointer, not plain labels
    uint16_t lengths[129];
    SuffixLengths(name, lengths);
    for (int i = 0; i < name.count; i++) Learn(w, static_cast<size_t>(name.labels[i] - out), lengths[i]);
    p = next + 4;
  }
  return true;
}

CopyResult CopyRecord(ReplyWriter& w, const uint8_t* message, size_t length, size_t* position, size_t reserve) {
  size_t start = w.pos;
  int learned = w.names.count;
  size_t end = w.limit > reserve ? w.limit - reserve : 0;
  bool malformed = false;
  auto fail = [&] {
    w.pos = start;
    w.names.count = learned;
    return malformed ? CopyResult::kMalformed : CopyResult::kNoRoom;
  };
  WireName name;
  size_t p = ReadWireName(message, length, *position, &name);
  if (p == 0 || p + 10 > length) return CopyResult::kMalformed;
  uint16_t type = Get16(message + p);
  size_t rdlength = Get16(message + p + 8);
  size_t rdata = p + 10;
  size_t rdata_end = rdata + rdlength;
  if (rdata_end > length) return CopyResult::kMalformed;

  if (!PutName(w, name, end, true) || w.pos + 10 > end) return fail();
  memcpy(w.base + w.pos, message + p, 8);
  size_t rdlength_at = w.pos + 8;
  w.pos += 10;
  size_t rdata_start = w.pos;
  size_t r = rdata;
  auto put_fixed = [&](size_t count) {
    if (r + count > rdata_end) malformed = true;
    if (malformed || w.pos + count > end) return false;
    memcpy(w.base + w.pos, message + r, count);
    w.pos += count;
    r += count;
    return true;
  };
  auto put_name = [&](bool compress) {
    size_t next = r < rdata_end ? ReadWireName(message, length, r, &name) : 0;
    if (next == 0 || next > rdata_end) {
      malformed = true;
      return false;
    }
    r = next;
    return PutName(w, name, end, compress);
  };
  bool ok;
  switch (type) {
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      ok = put_name(true);
      break;
    case kTypeMX:
      ok = put_fixed(2) && put_name(true);
      break;
    case kTypeSOA:
      ok = put_name(true) && put_name(true) && put_fixed(20);
      break;
    case kTypeSRV:
      // Never compressed on the wire, though it may arrive so.
      ok = put_fixed(6) && put_name(false);
      break;
    default:
      ok = put_fixed(rdlength);
      break;
  }
  if (ok && r != rdata_end) malformed = true;
  if (!ok || malformed) return fail();
  Put16(w.base + rdlength_at, static_cast<uint16_t>(w.pos - rdata_start));
  *position = rdata_end;
  return CopyResult::kCopied;
}

void AppendOpt(ReplyWriter& w, uint8_t extended_rcode) {
  if (w.pos + kOptRecordSize > w.limit) return;
  uint8_t* p = w.base + w.pos;
  p[0] = 0;
  p = Put16(p + 1, kTypeOPT);
  p = Put16(p, static_cast<uint16_t>(kMaxUdpReply));
  p[0] = extended_rcode;
  p[1] = 0;  // version 0
  p = Put16(p + 2, 0);
  Put16(p, 0);
  w.pos += kOptRecordSize;
  Put16(w.base + kOffsetArCount, static_cast<uint16_t>(Get16(w.base + kOffsetArCount) + 1));
}

size_t WellFormedQuestionsEnd(const uint8_t* message, size_t length) {
  if (length < kDnsHeaderSize) return 0;
  int count = Get16(message + kOffsetQdCount);
  if (count == 0) return 0;
  size_t pos = kDnsHeaderSize;
  for (int i = 0; i < count; i++) {
    WireName name;
    size_t next = ReadWireName(message, length, pos, &name, true);
    if (next == 0 || next + 4 > length) return 0;
    pos = next + 4;
  }
  return pos;
}

size_t CutReply(uint8_t* message, size_t length, size_t limit) {
  if (length <= limit || length < kDnsHeaderSize || limit < kDnsHeaderSize) return length;
  message[2] |= kFlagTC >> 8;
  size_t pos = kDnsHeaderSize;
  uint16_t questions = 0;
  for (int i = Get16(message + kOffsetQdCount); i > 0; i--) {
    WireName name;
    size_t next = ReadWireName(message, length, pos, &name, true);
    // Every byte of the name lies in front of what is kept.
    if (next == 0 || next + 4 > limit || ReadWireName(message, next, pos, &name, true) != next) break;
    pos = next + 4;
    questions++;
  }
  uint16_t kept[3] = {0, 0, 0};
  bool full = questions < Get16(message + kOffsetQdCount);
  for (int section = 0; section < 3 && !full; section++) {
    for (int i = Get16(message + kOffsetAnCount + 2 * section); i > 0; i--) {
      size_t next = SkipRecord(message, length, pos);
      if (next == 0 || next > limit || SkipRecord(message, next, pos) != next) {
        full = true;
        break;
      }
      pos = next;
      kept[section]++;
    }
  }
  Put16(message + kOffsetQdCount, questions);
  for (int section = 0; section < 3; section++) Put16(message + kOffsetAnCount + 2 * section, kept[section]);
  return pos;
}
