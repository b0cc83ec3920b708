#include "uplink/dial_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DialTable, EachSenderKeepsItsLastStatus) {
  DialTable t;
  EXPECT_EQ(t.dialFor("a"), 0u);  // no Status yet
  t.noteStatus("a", 14074000);
  t.noteStatus("b", 7074000);
  EXPECT_EQ(t.dialFor("a"), 14074000u);
  EXPECT_EQ(t.dialFor("b"), 7074000u);
  EXPECT_EQ(t.dialFor("c"), 0u);
  EXPECT_EQ(t.dialFor(""), 0u);
  t.noteStatus("a", 21074000);
  EXPECT_EQ(t.dialFor("b"), 7074000u);
  EXPECT_EQ(t.dialFor("a"), 21074000u);
  // Ids are bytes: case and prefixes matter.
  EXPECT_EQ(t.dialFor("A"), 0u);
  EXPECT_EQ(t.dialFor(std::string("a\0", 2)), 0u);
  EXPECT_EQ(t.size(), 2u);  // looking up creates nothing
}

TEST(DialTable, At32SendersTheOldestStatusGoesFirst) {
  DialTable t;
  for (int i = 0; i < 32; ++i) t.noteStatus("s" + std::to_string(i), 1000 + i);
  t.noteStatus("s0", 5000);           // s0 refreshed: s1 is now the oldest
  EXPECT_EQ(t.dialFor("s1"), 1001u);  // a look-up refreshes nothing
  t.noteStatus("new", 9000);
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.dialFor("s1"), 0u);
  EXPECT_EQ(t.dialFor("new"), 9000u);
  EXPECT_EQ(t.dialFor("s0"), 5000u);
  for (int i = 2; i < 32; ++i) EXPECT_EQ(t.dialFor("s" + std::to_string(i)), 1000u + i) << i;
}

}  // namespace
