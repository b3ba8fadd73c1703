#include "server/engine/reply_writer.h"

#include <cstring>

#include "server/engine/dns_message.h"

namespace {

struct Label {
  uint8_t start;
  uint8_t length;
};

// Splits decoded text (".a.b", "" for the root) into labels.
int SplitLabels(const char* text, Label* labels) {
  int count = 0;
  size_t n = strlen(text);
  size_t i = 0;
  while (i < n && count < 128) {
    size_t start = i + 1;  // behind the dot
    size_t end = start;
    while (end < n && text[end] != '.') end++;
    labels[count++] = {static_cast<uint8_t>(start), static_cast<uint8_t>(end - start)};
    i = end;
  }
  return count;
}

char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

uint32_t MixLabel(const uint8_t* bytes, size_t length, uint32_t rest) {
  uint32_t h = 2166136261u ^ rest;
  for (size_t i = 0; i < length; i++) h = (h ^ static_cast<uint8_t>(Lower(bytes[i]))) * 16777619u;
  return (h ^ static_cast<uint32_t>(length)) * 16777619u;
}

// Does the name at `offset` of the written message equal the labels?
bool WrittenNameEquals(const ReplyWriter& w, size_t offset, const char* text, const Label* labels,
                       int count) {
  int i = 0;
  for (int hops = 0; hops < kMaxNamePointers;) {
    if (offset >= w.pos) return false;
    uint8_t c = w.base[offset];
    if (c >= 0xC0) {
      if (offset + 1 >= w.pos) return false;
      offset = static_cast<size_t>(c & 0x3F) << 8 | w.base[offset + 1];
      hops++;
      continue;
    }
    if (c == 0) return i == count;
    if (c >= 64 || i == count || labels[i].length != c || offset + 1 + c > w.pos) return false;
    for (size_t k = 0; k < c; k++) {
      if (Lower(w.base[offset + 1 + k]) != text[labels[i].start + k]) return false;
    }
    offset += 1 + c;
    i++;
  }
  return false;
}

void Learn(ReplyWriter& w, size_t offset, uint32_t hash) {
  if (w.names.count >= NameTable::kCapacity || offset >= 0x3FFF) return;
  w.names.offsets[w.names.count] = static_cast<uint16_t>(offset);
  w.names.hashes[w.names.count] = hash;
  w.names.count++;
}

// Writes decoded text as a name, pointing at an earlier copy of its longest
// known suffix. False when it does not fit before `end`.
bool PutName(ReplyWriter& w, const char* text, size_t end, bool compress) {
  Label labels[128];
  int count = SplitLabels(text, labels);
  uint32_t hashes[129];
  hashes[count] = 0;
  for (int i = count - 1; i >= 0; i--) {
    hashes[i] = MixLabel(reinterpret_cast<const uint8_t*>(text) + labels[i].start, labels[i].length,
                         hashes[i + 1]);
  }
  int plain = count;  // labels written in full
  int target = -1;    // offset the rest points at
  if (compress) {
    for (int i = 0; i < count && target < 0; i++) {
      for (int e = 0; e < w.names.count; e++) {
        if (w.names.hashes[e] != hashes[i]) continue;
        if (WrittenNameEquals(w, w.names.offsets[e], text, labels + i, count - i)) {
          plain = i;
          target = w.names.offsets[e];
          break;
        }
      }
    }
  }
  size_t need = (target >= 0 ? 2 : 1);
  for (int i = 0; i < plain; i++) need += 1u + labels[i].length;
  if (w.pos + need > end) return false;
  for (int i = 0; i < plain; i++) {
    if (compress) Learn(w, w.pos, hashes[i]);
    w.base[w.pos++] = labels[i].length;
    memcpy(w.base + w.pos, text + labels[i].start, labels[i].length);
    w.pos += labels[i].length;
  }
  if (target >= 0) {
    w.base[w.pos++] = static_cast<uint8_t>(0xC0 | target >> 8);
    w.base[w.pos++] = static_cast<uint8_t>(target);
  } else {
    w.base[w.pos++] = 0;
  }
  return true;
}

// Decoded text can be written back as the same name: no empty label (a
// label holding a dot decodes ambiguously) and no label cut short.
bool Writable(const char* text) {
  size_t n = strlen(text);
  if (n == 0) return true;
  if (text[0] != '.' || text[n - 1] == '.' || n >= kNameBufferSize - 1) return false;
  for (size_t i = 1; i < n; i++) {
    if (text[i] == '.' && text[i - 1] == '.') return false;
  }
  return true;
}

// Reads a name inside RDATA that must end at or before rdata_end.
bool ReadName(const uint8_t* message, size_t length, size_t* position, size_t rdata_end,
              char* out) {
  if (*position >= rdata_end) return false;
  size_t next = DecodeName(message, length, *position, out, kNameBufferSize);
  if (next <= *position || next > rdata_end) return false;
  *position = next;
  return true;
}

}  // namespace

size_t SkipRecord(const uint8_t* message, size_t length, size_t position) {
  char owner[kNameBufferSize];
  size_t next = DecodeName(message, length, position, owner, sizeof owner);
  if (next <= position || next + 10 > length) return 0;
  size_t end = next + 10 + Get16(message + next + 8);
  return end <= length ? end : 0;
}

EdnsRequest FindEdns(const uint8_t* request, size_t length) {
  EdnsRequest edns;
  if (length < kDnsHeaderSize) return edns;
  size_t pos = kDnsHeaderSize;
  for (int i = Get16(request + kOffsetQdCount); i > 0; i--) {
    char name[kNameBufferSize];
    size_t next = DecodeName(request, length, pos, name, sizeof name);
    if (next <= pos || next + 4 > length) return edns;
    pos = next + 4;
  }
  int records = Get16(request + kOffsetAnCount) + Get16(request + kOffsetNsCount) +
                Get16(request + kOffsetArCount);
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

bool BeginReply(ReplyWriter& w, uint8_t* out, size_t limit, const uint8_t* source,
                size_t question_end, uint16_t question_count) {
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
    Label labels[128];
    size_t offsets[128];
    int count = 0;
    size_t s = p;
    while (s < question_end && out[s] != 0 && out[s] < 64 && count < 128) {
      offsets[count] = s;
      labels[count] = {0, out[s]};
      s += 1u + out[s];
      count++;
    }
    if (s >= question_end || out[s] != 0) break;
    uint32_t hash = 0;
    uint32_t hashes[128];
    for (int i = count - 1; i >= 0; i--) {
      hash = MixLabel(out + offsets[i] + 1, labels[i].length, hash);
      hashes[i] = hash;
    }
    for (int i = 0; i < count; i++) Learn(w, offsets[i], hashes[i]);
    p = s + 1 + 4;
  }
  return true;
}

CopyResult CopyRecord(ReplyWriter& w, const uint8_t* message, size_t length, size_t* position,
                      size_t reserve) {
  size_t start = w.pos;
  int learned = w.names.count;
  size_t end = w.limit > reserve ? w.limit - reserve : 0;
  bool malformed = false;
  auto fail = [&] {
    w.pos = start;
    w.names.count = learned;
    return malformed ? CopyResult::kMalformed : CopyResult::kNoRoom;
  };
  char owner[kNameBufferSize];
  size_t p = DecodeName(message, length, *position, owner, sizeof owner);
  if (p <= *position || p + 10 > length) return CopyResult::kMalformed;
  uint16_t type = Get16(message + p);
  size_t rdlength = Get16(message + p + 8);
  size_t rdata = p + 10;
  size_t rdata_end = rdata + rdlength;
  if (rdata_end > length || !Writable(owner)) return CopyResult::kMalformed;

  if (!PutName(w, owner, end, true) || w.pos + 10 > end) return fail();
  memcpy(w.base + w.pos, message + p, 8);
  size_t rdlength_at = w.pos + 8;
  w.pos += 10;
  size_t rdata_start = w.pos;
  char name[kNameBufferSize];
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
    if (!ReadName(message, length, &r, rdata_end, name) || !Writable(name)) {
      malformed = true;
      return false;
    }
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
