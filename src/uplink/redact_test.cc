#include "uplink/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactKeyTest, ReplacesEachOccurrenceOfALongEnoughKey) {
  struct Case {
    std::string Text, Key, Want;
  };
  const Case cases[] = {
      {"chiave k3y-Secret rifiutata", "k3y-Secret", "chiave *** rifiutata"},
      {"k3y-Secretk3y-Secret, k3y-Secret", "k3y-Secret", "******, ***"},
      // Eight bytes is long enough; seven is not, nor is none.
      {"key=12345678", "12345678", "key=***"},
      {"key=1234567", "1234567", "key=1234567"},
      {"key=", "", "key="},
      // Overlapping occurrences: what follows the first is no longer the key.
      {"aaaaaaaaaa", "aaaaaaaa", "***aa"},
      // A key made of stars is not found again in its own replacement.
      {"x********y", "********", "x***y"},
      // Bytes compare exactly: no case folding, NUL bytes count.
      {"K3Y-SECRET", "k3y-Secret", "K3Y-SECRET"},
      {std::string("a\0b-Secret!", 11), std::string("\0b-Secret", 9), "a***!"},
      {"", "k3y-Secret", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text + " / " + c.Key);
    EXPECT_EQ(redactKey(c.Text, c.Key), c.Want);
  }
}

}  // namespace
