// SPDX-License-Identifier: MIT
// The escaping of names for the console. Relies on the standard library only.
#include "names.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at p (1..4), or 0 when the bytes there do not form one.
// The zero byte ends the name, so a cut sequence fails at it.
int SequenceLength(const uint8_t* p, uint32_t* codePoint) {
  uint8_t b = p[0];
  int length;
  uint32_t value;
  if (b < 0x80) {
    *codePoint = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    value = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    value = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    value = b & 0x07u;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (p[i] & 0x3Fu);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

bool Shown(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0x200E || c == 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  return c < 0x2066 || c > 0x2069;
}

void AppendEscaped(std::string* out, uint8_t b) {
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

}  // namespace

std::string ShownName(const char* name) {
  std::string out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
  while (*p != 0) {
    uint32_t c = 0;
    int length = SequenceLength(p, &c);
    if (length == 0) {
      AppendEscaped(&out, *p++);
    } else if (c == '\\') {
      out += "\\\\";
      ++p;
    } else if (!Shown(c)) {
      for (int i = 0; i < length; ++i) AppendEscaped(&out, *p++);
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
      p += length;
    }
  }
  return out;
}
