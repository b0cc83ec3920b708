/*
 * Checks the exact bytes the JSON code produces. Two tables drive the free functions for strings
 * and doubles, and a last test runs one sequence of JsonWriter calls in both layouts.
 */
#include "uplink/json_writer.h"

#include <gtest/gtest.h>

namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonWriter, Strings) {
  // The texts are std::string because one input holds a NUL byte, which would end a C string
  // early; it is built with an explicit length of 3.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"K1ABC", R"("K1ABC")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is copied
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // neighbour of U+2028 is copied
      {"caff\xc3\xa8 \xe2\x80\x94 \xf0\x9f\x93\xbb", "\"caff\xc3\xa8 \xe2\x80\x94 \xf0\x9f\x93\xbb\""},
      {"\xff\xfe\x80", R"("\ufffd\ufffd\ufffd")"},    // stray bytes, one each
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},            // truncated 3-byte
      {"\xf0\x9f\x93", R"("\ufffd\ufffd\ufffd")"},    // truncated 4-byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},    // overlong 3-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xc3(", R"("\ufffd(")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << c.in;
}

TEST(JsonWriter, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {14.075512, "14.075512"}, {50, "50"},          {0.1 + 0.2, "0.30000000000000004"},
      {7.0484, "7.0484"},       {10368.2015, "10368.2015"}, {0, "0"},
      {-12.5, "-12.5"},         {144.174, "144.174"},  {1e21, "1000000000000000000000"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonDouble(out, c.in);
    EXPECT_EQ(out, c.want);
    // Exact comparison is meant here: the text must read back as the very same double, which for
    // 0.1 + 0.2 takes 17 digits.
    EXPECT_EQ(std::stod(out), c.in);
  }
}

TEST(JsonWriter, CompactAndIndented) {
  // Both writers get the same calls, so the two expected texts may differ only in white space.
  auto write = [](JsonWriter& w) {
    w.beginObject();
    w.key("server_url");
    w.string("https://x");
    w.key("udp_port");
    w.integer(2237);
    w.key("ok");
    w.boolean(false);
    w.key("list");
    w.beginArray();
    // This is the largest uint64_t, beyond the range of integer(), and as the first element it
    // must get no comma.
    w.unsignedInteger(18446744073709551615u);
    w.number(14.074);
    w.endArray();
    w.key("empty");
    // An empty object closes on its own line as {}, while the object around it still breaks the
    // line before its brace.
    w.beginObject();
    w.endObject();
    w.endObject();
  };
  JsonWriter compact;
  write(compact);
  EXPECT_EQ(compact.str(),
            R"({"server_url":"https://x","udp_port":2237,"ok":false,)"
            R"("list":[18446744073709551615,14.074],"empty":{}})");
  JsonWriter indented(true);
  write(indented);
  EXPECT_EQ(indented.str(),
            "{\n  \"server_url\": \"https://x\",\n  \"udp_port\": 2237,\n"
            "  \"ok\": false,\n  \"list\": [\n    18446744073709551615,\n"
            "    14.074\n  ],\n  \"empty\": {}\n}");
}

}  // namespace
