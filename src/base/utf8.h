#pragma once

// The one reading of UTF-8 that every layer shares: the JSON writer's
// escaping and the ADIF reader's character counts.

#include <cstddef>
#include <string_view>

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not begin one (stray continuation bytes, overlong forms,
// surrogates, values above U+10FFFF, truncated sequences). `i` must be
// below s.size(). Any thread.
inline size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  unsigned c0 = at(0);
  if (c0 < 0x80) return 1;
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned c1 = at(1);
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned c1 = at(1);
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}
