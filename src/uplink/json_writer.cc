/*
 * Appends JSON text straight to a string. The free functions turn one string or one double into a
 * token, and the JsonWriter methods put the punctuation around such tokens. Keys and values first
 * pass through beforeValue, which tells from afterKey_ and the top of first_ whether a comma or
 * line break is due. open pushes an entry on first_ and close pops it, so the stack's depth is
 * also the indentation level.
 */
#include "uplink/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t start = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 up end the run too, because they must be checked as UTF-8 before being
      // copied.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' ||
          c == '&' || c >= 0x80)
        break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;

    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out.append("\\ufffd");
        // Skips one byte only, so that the next is tried as a fresh start.
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the last byte tells them apart.
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void appendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no form for these
    out.append("null");
    return;
  }
  // Fixed notation without a precision is the shortest form that reads back
  // as the same value; the largest double needs 309 digits.
  char buf[400];
  // Tiny fractions are longer still: the smallest positive double takes 326 characters, which fit.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(2 * first_.size(), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    // The key already wrote any comma and line break, so its value follows on the same line.
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  if (indented_) newline();
}

void JsonWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  first_.push_back(true);
}

void JsonWriter::close(char c) {
  // Needs an open container. The pop comes before newline, so the bracket lines up with the line
  // that opened it.
  bool empty = first_.back();
  first_.pop_back();
  if (indented_ && !empty) newline();
  out_.push_back(c);
}

void JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.append(indented_ ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
}

template <class Int>
void appendInteger(std::string& out, Int v) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void JsonWriter::integer(int64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void JsonWriter::unsignedInteger(uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void JsonWriter::number(double v) {
  beforeValue();
  appendJsonDouble(out_, v);
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}
