#include "protocol/reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "wire_encoder.h"

namespace {

using namespace std::chrono;
using Bytes = std::vector<uint8_t>;

TEST(Reader, PeekType) {
  struct Case {
    Bytes in;
    uint32_t want;
  } cases[] = {
      {{0xAD, 0xBC, 0xCB, 0xDA, 0, 0, 0, 3, 0, 0, 0, 5}, 5},
      {{0xAD, 0xBC, 0xCB, 0xDA, 0, 0, 0, 3, 0, 0, 0, 5, 0xFF}, 5},
      {{0xAC, 0xBC, 0xCB, 0xDA, 0, 0, 0, 3, 0, 0, 0, 5}, 0xFFFFFFFF},
      {{0xDA, 0xCB, 0xBC, 0xAD, 0, 0, 0, 3, 0, 0, 0, 5}, 0xFFFFFFFF},  // little-endian magic
      {{0xAD, 0xBC, 0xCB}, 0xFFFFFFFF},
      {{}, 0xFFFFFFFF},
      {{0xAD, 0xBC, 0xCB, 0xDA, 0, 0, 0, 3, 0, 0, 0}, 0},
      {{0xAD, 0xBC, 0xCB, 0xDA}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(peekType(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Reader, Integers) {
  WireWriter w;
  w.u8(0xFE)
      .u32(0xFFFFFFFE)
      .i32(-2)
      .u64(0x0102030405060708)
      .i64(std::numeric_limits<int64_t>::min());
  decoder d(w.bytes);
  EXPECT_EQ(d.u8(), 0xFE);
  EXPECT_EQ(d.u32(), 0xFFFFFFFEu);
  EXPECT_EQ(d.i32(), -2);
  EXPECT_EQ(d.u64(), 0x0102030405060708u);
  EXPECT_EQ(d.i64(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.pos, w.bytes.size());

  // A read that does not fit returns 0, moves nothing and marks the error.
  const Bytes seven(7, 0xFF);
  for (size_t width : {1, 4, 8}) {
    decoder s{std::span(seven).first(width - 1)};
    uint64_t got = width == 1 ? s.u8() : width == 4 ? s.u32() : s.u64();
    EXPECT_EQ(got, 0u) << width;
    EXPECT_EQ(s.pos, 0u) << width;
    EXPECT_TRUE(s.err) << width;
  }
}

TEST(Reader, Texts) {
  struct Case {
    Bytes in;
    std::string want;
    size_t wantPos;
    bool wantErr;
  } cases[] = {
      {{0, 0, 0, 3, 'a', 'b', 'c', 'd'}, "abc", 7, false},
      {{0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, "", 4, false},  // null text
      {{0, 0, 0, 0, 'a', 'b'}, "", 4, false},
      {{0, 0, 0, 3, 0xC3, 0xA8, 0xFF}, "\xc3\xa8\xff", 7, false},  // bytes taken as they are
      {{0, 0, 0, 5, 'a', 'b', 'c'}, "", 4, true},                  // longer than what is left
      {{0x80, 0, 0, 0, 'a'}, "", 4, true},
      {{0, 0, 0}, "", 0, true},
  };
  for (const auto& c : cases) {
    decoder d(c.in);
    EXPECT_EQ(d.str(), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(d.pos, c.wantPos) << testing::PrintToString(c.in);
    EXPECT_EQ(d.err, c.wantErr) << testing::PrintToString(c.in);
  }

  // The text outlives the datagram's buffer, which the receive loop reuses.
  Bytes buf = {0, 0, 0, 5, 'K', '1', 'A', 'B', 'C'};
  decoder d(buf);
  std::string call = d.str();
  std::fill(buf.begin(), buf.end(), 'X');
  EXPECT_EQ(call, "K1ABC");

  // Once marked, every read gives zero or empty although bytes remain.
  Bytes over = {0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
  decoder m(over);
  EXPECT_EQ(m.str(), "");
  EXPECT_EQ(m.u8(), 0);
  EXPECT_EQ(m.u32(), 0u);
  EXPECT_EQ(m.pos, 4u);
  EXPECT_TRUE(m.err);
}

TEST(Reader, DateTimes) {
  const int64_t jd = 2460000;  // 2023-02-24
  const sys_days day = 2023y / February / 24;
  const int64_t int64Min = std::numeric_limits<int64_t>::min();
  struct Case {
    WireDateTime in;
    std::optional<UtcTime> want;
    size_t wantPos;
  } cases[] = {
      {{jd, 43200500, 1}, day + 12h, 13},
      {{jd, 43200500, 2, 3600}, day + 12h, 17},  // the offset is not applied
      {{jd, 43200500, 0}, day + 12h, 13},
      {{jd, 86400000, 1}, day + 24h, 13},
      {{jd, 4294967295, 1}, sys_days{2023y / April / 14} + 17h + 2min + 47s, 13},
      {{0, 43200500, 1}, std::nullopt, 13},
      {{0, 0, 2}, std::nullopt, 17},
      {{1721426, 0, 1}, sys_days{1y / January / 1}, 13},
      {{5373484, 0, 1}, sys_days{9999y / December / 31}, 13},
      {{1721425, 0, 1}, std::nullopt, 13},  // year 0
      {{5373485, 0, 1}, std::nullopt, 13},  // year 10000
      {{5373484, 86399999, 1}, sys_days{9999y / December / 31} + 86399s, 13},
      {{5373484, 86400000, 1}, std::nullopt, 13},  // carried into year 10000
      {{int64Min, 0, 1}, std::nullopt, 13},        // a null date of the sender's date library
      {{std::numeric_limits<int64_t>::max(), 0xFFFFFFFF, 1}, std::nullopt, 13},
      {{-2460000, 0, 1}, std::nullopt, 13},
  };
  for (const auto& c : cases) {
    WireWriter w;
    w.dateTime(c.in).u8(0x77);
    decoder d(w.bytes);
    EXPECT_EQ(d.dateTime(), c.want) << c.in.JulianDay << " " << c.in.Ms;
    EXPECT_EQ(d.pos, c.wantPos) << c.in.JulianDay;
    EXPECT_FALSE(d.err) << c.in.JulianDay;
    EXPECT_EQ(d.u8(), 0x77) << c.in.JulianDay;
  }

  // Cut anywhere, including inside the offset of time kind 2: no time.
  WireWriter w;
  w.dateTime({jd, 43200500, 2, 3600});
  for (size_t n = 0; n < w.bytes.size(); ++n) {
    decoder d{std::span(w.bytes).first(n)};
    EXPECT_EQ(d.dateTime(), std::nullopt) << n;
    EXPECT_TRUE(d.err) << n;
  }
  // A mark set by an earlier field also gives no time.
  WireWriter after;
  after.u32(100).dateTime({jd, 0, 1});
  decoder d(after.bytes);
  d.str();
  EXPECT_EQ(d.dateTime(), std::nullopt);
}

TEST(Reader, Header) {
  WireWriter w;
  w.header(5, "radio").u8(1);
  decoder d(w.bytes);
  auto h = readHeader(d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Type, MessageType::QSOLogged);
  EXPECT_EQ(h->Id, "radio");
  EXPECT_EQ(d.u8(), 1);  // left at the message's first field

  // A type nothing here handles is still a header.
  WireWriter other;
  other.header(12, "");
  decoder unknown(other.bytes);
  h = readHeader(unknown);
  ASSERT_TRUE(h);
  EXPECT_EQ(static_cast<uint32_t>(h->Type), 12u);
  EXPECT_EQ(h->Id, "");

  w.bytes[0] = 0xAE;
  decoder wrongMagic(w.bytes);
  EXPECT_FALSE(readHeader(wrongMagic));

  WireWriter schema;
  schema.header(5, "x", 0xFFFFFFFF);  // any schema number is accepted
  decoder anySchema(schema.bytes);
  EXPECT_TRUE(readHeader(anySchema));

  for (size_t n = 0; n < schema.bytes.size(); ++n) {
    decoder cut{std::span(schema.bytes).first(n)};
    EXPECT_FALSE(readHeader(cut)) << n;
  }
}

}  // namespace
