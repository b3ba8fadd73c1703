/*
 * Converts between DNS wire format and text, and gives log texts for type and class codes.
 * DecodeName is the reader: it walks labels and follows compression pointers, and
 * QuestionSectionLength uses only the position it returns to step across questions. EncodeName is
 * the writer and checks nothing itself, so text has to meet the rules of IsEncodableName first.
 * Decoded text starts with a dot, which has to be skipped before encoding.
 */
#include "common/dns_message.h"

#include <cstdio>
#include <cstring>

size_t DecodeName(const uint8_t* message, size_t length, size_t position, char* out, size_t out_size) {
  out[0] = '\0';
  if (out_size > 1) out[1] = '\0';  // callers read behind the leading dot
  if (position >= length) return position;
  if (message[position] == 0) return position + 1;

  size_t n = 0;  // characters in out
  size_t p = position;
  size_t resume = 0;
  bool followed = false;
  int pointers = 0;
  size_t end = length;  // where the name ends in the message if it breaks off
  for (;;) {
    if (p >= length) break;
    uint8_t c = message[p];
    // A length byte of 64 or more is taken as a pointer; its low six bits and the next byte form
    // the offset, so C0 0C gives 12, the first byte behind the header.
    if (c >= 64) {
      if (p + 1 >= length) break;
      size_t offset = static_cast<size_t>(c & 0x3F) << 8 | message[p + 1];
      // Only the first pointer sets the return position; later ones lead away from where the name
      // is stored.
      if (!followed) {
        followed = true;
        resume = p + 2;
      }
      if (offset >= length || ++pointers > kMaxNamePointers) break;
      p = offset;
    } else {
      // Copy what fits; keep walking so the position behind the name is
      // right even when the text was cut.
      size_t avail = length - (p + 1);
      size_t take = c < avail ? c : avail;
      if (n + 1 < out_size) out[n++] = '.';
      for (size_t i = 0; i < take && n + 1 < out_size; i++) {
        char ch = static_cast<char>(message[p + 1 + i]);
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        out[n++] = ch;
      }
      if (take < c) break;
      p += 1 + c;
    }
    if (p < length && message[p] == 0) {
      end = p + 1;
      break;
    }
  }
  out[n] = '\0';
  return followed ? resume : end;
}

size_t QuestionSectionLength(const uint8_t* message, size_t length) {
  if (length < kDnsHeaderSize) return 0;
  size_t pos = kDnsHeaderSize;
  for (int i = Get16(message + kOffsetQdCount); i > 0; i--) {
    char name[kNameBufferSize];
    size_t next = DecodeName(message, length, pos, name, sizeof name);
    // DecodeName returns pos itself when nothing is left; the 4 bytes are type and class.
    if (next <= pos || next + 4 > length) return 0;
    pos = next + 4;
  }
  return pos - kDnsHeaderSize;
}

uint8_t* EncodeName(uint8_t* destination, const char* text, size_t text_length) {
  // The text goes in one byte late, so each dot lands where the next label's length belongs:
  // "a.bc" becomes 1 a 2 b c 0.
  memcpy(destination + 1, text, text_length);
  destination[text_length + 1] = 0;
  uint8_t* count = destination;
  uint8_t run = 0;
  for (size_t i = 1; i <= text_length + 1; i++) {
    if (i == text_length + 1 || destination[i] == '.') {
      *count = run;
      count = destination + i;
      run = 0;
    } else {
      run++;
    }
  }
  *count = 0;
  return destination + text_length + 2;
}

bool IsEncodableName(const char* text, size_t n) {
  if (n == 0 || n > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= n; i++) {
    // The end counts as a closing dot, so the last label is checked too and "a." fails with an
    // empty label.
    if (i == n || text[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
    } else {
      label++;
    }
  }
  return true;
}

const char* TypeName(unsigned type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeNS:
      return "NS";
    case kTypeCNAME:
      return "CNAME";
    case kTypeSOA:
      return "SOA";
    case kTypePTR:
      return "PTR";
    case kTypeMX:
      return "MX";
    case kTypeAAAA:
      return "AAAA";
    case kTypeSRV:
      return "SRV";
    case kTypeIXFR:
      return "IXFR";
    case kTypeAXFR:
      return "AXFR";
    case kTypeANY:
      return "ANY";
    default:
      break;
  }
  static char text[16];
  snprintf(text, sizeof text, "Type %u", type);
  return text;
}

const char* ClassName(unsigned klass) {
  if (klass == kClassIN) return "IN";
  static char text[16];
  snprintf(text, sizeof text, "Class %u", klass);
  return text;
}
