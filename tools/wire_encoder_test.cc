#include "wire_encoder.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes themselves, so that a fault shared by the encoder and the reader
// cannot hide behind a round trip.
TEST(WireEncoder, Bytes) {
  struct Case {
    const char* what;
    WireWriter w;
    Bytes want;
  } cases[] = {
      {"header",
       WireWriter().header(5, "ab"),
       {0xAD, 0xBC, 0xCB, 0xDA, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 2, 'a', 'b'}},
      {"u32 i32", WireWriter().u32(0x01020304).i32(-2), {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"u64", WireWriter().u64(0x0102030405060708), {1, 2, 3, 4, 5, 6, 7, 8}},
      {"i64", WireWriter().i64(-1), Bytes(8, 0xFF)},
      {"f64", WireWriter().f64(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"texts",
       WireWriter().text("").nullText().optText(std::nullopt).text("\xc3\xa8"),
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0xC3, 0xA8}},
      {"date-time, time kind 1",
       WireWriter().dateTime({2460000, 43200500, 1, 3600}),
       {0, 0, 0, 0, 0, 0x25, 0x89, 0x60, 0x02, 0x93, 0x2F, 0xF4, 1}},
      {"date-time, time kind 2",
       WireWriter().dateTime({2460000, 43200500, 2, -3600}),
       {0, 0, 0, 0, 0, 0x25, 0x89, 0x60, 0x02, 0x93, 0x2F, 0xF4, 2, 0xFF, 0xFF, 0xF1, 0xF0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.bytes, c.want) << c.what;
}

TEST(WireEncoder, Dates) {
  EXPECT_EQ(julianDay(2023, 2, 24), 2460000);
  EXPECT_EQ(julianDay(1970, 1, 1), 2440588);
  EXPECT_EQ(julianDay(1, 1, 1), 1721426);
  WireDateTime t = wireDateTimeAt(std::chrono::sys_days{std::chrono::year{2023} / 2 / 24} +
                                  std::chrono::milliseconds{43200500});
  EXPECT_EQ(t.JulianDay, 2460000);
  EXPECT_EQ(t.Ms, 43200500u);
  EXPECT_EQ(t.TimeKind, 1);
}

TEST(WireEncoder, Flags) {
  DecodeFields f;
  const size_t bare = decodeDatagram(f).size();
  f.OffAir = 1;  // needs a low-confidence flag before it
  Bytes both = decodeDatagram(f);
  ASSERT_EQ(both.size(), bare + 2);
  EXPECT_EQ(both[bare], 0);
  EXPECT_EQ(both[bare + 1], 1);
  f.OffAir.reset();
  f.LowConfidence = 1;
  EXPECT_EQ(decodeDatagram(f).size(), bare + 1);
}

// The station's calls sit where the radio program puts them: DE call after
// the Tx audio offset of a Status, operator call then My call after the
// time on of a QSO Logged.
TEST(WireEncoder, StationCalls) {
  auto textAt = [](const Bytes& b, size_t at, const std::string& s) {
    Bytes want = {0, 0, 0, static_cast<uint8_t>(s.size())};
    want.insert(want.end(), s.begin(), s.end());
    return Bytes(b.begin() + static_cast<ptrdiff_t>(at),
                 b.begin() + static_cast<ptrdiff_t>(at + want.size())) == want;
  };
  StatusFields st;
  st.Id = "ab";
  st.DeCall = "K1ABC";
  // Header 18, dial 8, mode "FT8", DX call, report, Tx mode "FT8", three
  // flags, two offsets.
  const size_t deCallAt = 18 + 8 + 7 + 4 + 4 + 7 + 3 + 8;
  EXPECT_TRUE(textAt(statusDatagram(st), deCallAt, "K1ABC"));

  QSOLoggedFields q;
  const size_t timeOnEnd = qsoLoggedDatagram(q).size();
  q.Rest = true;
  q.OperatorCall = "IZ2OP";
  q.MyCall = "IZ2XYZ";
  const Bytes b = qsoLoggedDatagram(q);
  EXPECT_TRUE(textAt(b, timeOnEnd, "IZ2OP"));
  EXPECT_TRUE(textAt(b, timeOnEnd + 4 + 5, "IZ2XYZ"));
}

}  // namespace
