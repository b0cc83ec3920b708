#pragma once

// A small JSON writer with exact escaping rules: the configuration template
// and every request body go through it.
//
// Strings: `"` and `\` are backslash-escaped; \b \f \n \r \t are used for
// their characters; every other byte below 0x20 and the characters < > &
// become \u00xx (lower-case hex); U+2028 and U+2029 become \u2028 and
// \u2029; each byte that does not begin a valid UTF-8 sequence becomes
// \ufffd; everything else, DEL and valid non-ASCII included, is copied.
// Doubles: the shortest decimal form that reads back as the same value,
// never with an exponent, without a fraction when whole (50, 14.075512).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

void appendJsonString(std::string& out, std::string_view s);
void appendJsonDouble(std::string& out, double v);

// Writes one JSON value into a string. The compact form has no white space
// between tokens; the indented form puts each member on its own line,
// indented by two blanks per level, with no line feed after the last brace.
// The caller is responsible for well-formed nesting.
class JsonWriter {
 public:
  explicit JsonWriter(bool indented = false) : indented_(indented) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void number(double v);
  void boolean(bool v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Reserves room for a body of about n bytes.
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void newline();

  bool indented_;
  bool afterKey_ = false;
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no member yet
};
