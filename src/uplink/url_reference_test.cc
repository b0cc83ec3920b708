/*
 * Checks splitting, resolving and escaping with tables of literal inputs and expected texts.
 * Splitting is compared through a helper that flattens the five parts into one string. Resolving
 * runs first against one fixed base, then against bases with unusual paths, and escaping runs with
 * the query flag both on and off. Each table is walked by a loop that names the current case, so
 * one failure doesn't hide the others.
 */
#include "uplink/url_reference.h"

#include <gtest/gtest.h>

namespace {

// The parts as "scheme|authority|path|query|fragment", "-" for an absent one.
std::string parts(const URLReference& r) {
  auto part = [](const std::optional<std::string_view>& p) {
    return p ? std::string(*p) : std::string("-");
  };
  return part(r.Scheme) + "|" + part(r.Authority) + "|" + std::string(r.Path) + "|" +
         part(r.Query) + "|" + part(r.Fragment);
}

TEST(URLReference, SplitsLikeTheAppendixBExpression) {
  struct Case {
    const char* Ref;
    const char* Parts;
  };
  // The last case shows that only the first '#' splits: in "g?y#s?t#u" the fragment is "s?t#u",
  // later delimiters included.
  const Case cases[] = {
      {"http://a/b/c/d;p?q#f", "http|a|/b/c/d;p|q|f"},
      {"https://127.0.0.1:8443", "https|127.0.0.1:8443||-|-"},
      {"http://a?", "http|a|||-"},
      {"//g", "-|g||-|-"},
      {"g:h", "g|-|h|-|-"},
      {"http:g", "http|-|g|-|-"},
      {"https:///g", "https||/g|-|-"},
      // A colon after a '/', '?' or '#', or at the start, ends no scheme.
      {"./g:h", "-|-|./g:h|-|-"},
      {"?a:b", "-|-||a:b|-"},
      {":g", "-|-|:g|-|-"},
      {"", "-|-||-|-"},
      {"#", "-|-||-|"},
      {"?#", "-|-|||"},
      {"a b?c d#e f", "-|-|a b|c d|e f"},
      {"g?y#s?t#u", "-|-|g|y|s?t#u"},
  };
  for (const auto& c : cases) {
    // The expectation below is one line shared by all cases; the trace tells which input failed.
    SCOPED_TRACE(c.Ref);
    EXPECT_EQ(parts(splitReference(c.Ref)), c.Parts);
  }
}

// RFC 3986 sections 5.4.1 and 5.4.2, every example, and the two of 5.2.4.
TEST(URLReference, ResolvesTheRFCExamples) {
  // The base has a path two directories deep, so "../../g" just reaches the root and "../../../g"
  // goes past it. The latter merges to "/b/c/../../../g"; two steps empty the output, the third
  // finds nothing to drop, and "/g" remains.
  const char* const base = "http://a/b/c/d;p?q";
  struct Case {
    const char* Ref;
    const char* Target;
  };
  // Dots count only in the path: "g?y/../x" keeps its query whole. "http:g" stays as it is because
  // a scheme equal to the base's still makes the reference stand alone.
  const Case cases[] = {
      // 5.4.1
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // 5.4.2
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // 5.2.4
      {"/a/b/c/./../../g", "http://a/a/g"},
      {"mid/content=5/../6", "http://a/b/c/mid/6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ref);
    EXPECT_EQ(resolveReference(base, c.Ref), c.Target);
  }
}

// What the RFC's base does not show: an empty base path, a base with a
// fragment or dot segments of its own, and escapes, which stay as they are.
TEST(URLReference, ResolvesAgainstOtherBases) {
  struct Case {
    const char* Base;
    const char* Ref;
    const char* Target;
  };
  // "%2e%2e" is not taken for "..", since nothing is decoded before dot segments are removed. The
  // dot segments of a base path vanish only when a relative path is merged with it: "#f" keeps
  // "/x/..", "g" does not.
  const Case cases[] = {
      {"https://h", "g", "https://h/g"},
      {"https://h", "?q", "https://h?q"},
      {"https://h/api/qso#top", "", "https://h/api/qso"},
      {"https://h/api/qso#top", "#", "https://h/api/qso#"},
      {"https://h/x/../api/qso", "#f", "https://h/x/../api/qso#f"},
      {"https://h/x/../api/qso", "g", "https://h/api/g"},
      {"https://h/a%2Fb/c", "%2e%2e/d", "https://h/a%2Fb/%2e%2e/d"},
      {"https://h/api/qso", "a b/\xc3\xa9", "https://h/api/a b/\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // Bases repeat in the table, so the trace shows both halves of the pair.
    SCOPED_TRACE(std::string(c.Base) + " + " + c.Ref);
    EXPECT_EQ(resolveReference(c.Base, c.Ref), c.Target);
  }
}

TEST(URLReference, EscapesBlanksAndBytesAbove7FOnly) {
  struct Case {
    const char* Ref;
    bool Query;
    const char* Want;
  };
  // Escaping works byte by byte, so the two-byte sequence C3 A9 becomes "%C3%A9". When adding
  // cases, keep a character that is not a hexadecimal digit after each \x escape in the literals:
  // a letter from a to f there would be read as part of the escape.
  const Case cases[] = {
      {"https://h/a b/\xc3\xa9?c d\xc3\xa9#e f", false, "https://h/a%20b/%C3%A9?c d\xc3\xa9#e f"},
      {"https://h/a b/\xc3\xa9?c d\xc3\xa9#e f", true, "https://h/a%20b/%C3%A9?c%20d%C3%A9#e f"},
      // Escapes present stay in their case; a bare '%' stays too.
      {"/%c3%a9 100%", false, "/%c3%a9%20100%"},
      // Nor are the scheme and the authority touched.
      {"https://h x:1/a b", true, "https://h x:1/a%20b"},
      {"//h\xc3\xa9/\xc3\xa9", true, "//h\xc3\xa9/%C3%A9"},
      {"a b", true, "a%20b"},
      {"?a b", false, "?a b"},
      {"?a b", true, "?a%20b"},
      {"\xff", true, "%FF"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    // The same reference appears with both flag values, so the trace marks the runs that include
    // the query.
    SCOPED_TRACE(std::string(c.Ref) + (c.Query ? " (query)" : ""));
    EXPECT_EQ(addEscapes(c.Ref, c.Query), c.Want);
  }
}

}  // namespace
