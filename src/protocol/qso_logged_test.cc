/*
 * Checks the parsing of QSO Logged datagrams, from the header to the optional trailing calls. Most
 * tests take the fields from contact(), change the few they are about, encode them with the
 * helpers of wire_encoder.h and give the bytes to the datagram form of parseQSOLogged, which reads
 * the header before the fields. The others damage the magic, use another message type or cut the
 * bytes short, and expect no contact unless the time on is whole.
 */
#include "protocol/qso_logged.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "wire_encoder.h"

namespace {

// The decoder subtracts 2440588, the Julian day of 1970-01-01, which leaves 19412 days.
constexpr int64_t kJd = 2460000;  // 2023-02-24

// A contact from 12:00:00.500 to 12:01:00 UTC.
QSOLoggedFields contact() {
  // The two times differ by a minute, so the Datetime of a result shows which of them was used.
  QSOLoggedFields f;
  f.TimeOff = {kJd, 43260000, 1};
  f.TimeOn = {kJd, 43200500, 1};
  return f;
}

TEST(QSOLogged, FullMessage) {
  QSOLoggedFields f = contact();
  f.DxCall = "IK2ABC/P";
  f.DxGrid = "JN45ab";
  f.Mode = "FT8";
  f.RstSent = "-12";
  f.RstRcvd = "R-08";
  f.TxPower = "100";
  f.Comments = " caff\xc3\xa8 \xe2\x80\x94 \"ciao\" \xf0\x9f\x93\xbb ";
  f.Name = "Gianni";
  f.Rest = true;  // fields of later schema versions are ignored
  f.MyCall = "IZ2XYZ";

  // The datagram is a temporary that is gone after this statement; the checks below work because a
  // QSO owns its strings.
  std::optional<QSO> q = parseQSOLogged(qsoLoggedDatagram(f));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Call, "IK2ABC/P");
  EXPECT_EQ(q->Grid, "JN45ab");
  EXPECT_EQ(q->Freq, 14074000u);
  EXPECT_EQ(q->Mode, "FT8");
  EXPECT_EQ(q->RstSent, "-12");
  EXPECT_EQ(q->RstRcvd, "R-08");
  EXPECT_EQ(q->Datetime, "2023-02-24T12:00:00Z");  // the half second is dropped
  EXPECT_EQ(q->Comment, " caff\xc3\xa8 \xe2\x80\x94 \"ciao\" \xf0\x9f\x93\xbb ");
}

std::time_t parseIsoUtc(const std::string& s) {
  std::tm tm{};
  // strptime returns where it stopped, or null on failure, so this also fails when text follows
  // the Z.
  EXPECT_EQ(strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), s.c_str() + s.size()) << s;
  return timegm(&tm);
}

// The largest count, 4294967295 ms, is 49 days and 17:02:47, which carries 24 February to 14
// April. Julian day 1721425 is one below the first accepted day, so that case falls back to the
// time off, on 0001-01-01.
TEST(QSOLogged, StartTime) {
  const int64_t qtNull = std::numeric_limits<int64_t>::min();
  struct Case {
    WireDateTime on, off;
    const char* want;  // nullptr: the current time
  } cases[] = {
      {{kJd, 43200500, 1}, {kJd, 43260000, 1}, "2023-02-24T12:00:00Z"},
      {{kJd, 43200000, 2, -7200}, {}, "2023-02-24T12:00:00Z"},  // offset not applied
      {{kJd, 86399999, 1}, {}, "2023-02-24T23:59:59Z"},
      {{kJd, 4294967295, 1}, {}, "2023-04-14T17:02:47Z"},
      {{0, 43200500, 1}, {kJd, 43260000, 1}, "2023-02-24T12:01:00Z"},
      {{qtNull, 0, 1}, {kJd, 43260000, 1}, "2023-02-24T12:01:00Z"},
      {{1721425, 0, 1}, {1721426, 0, 1}, "0001-01-01T00:00:00Z"},
      {{0, 43200500, 1}, {0, 43260000, 1}, nullptr},
      {{qtNull, 0, 1}, {qtNull, 0, 1}, nullptr},
  };
  for (const auto& c : cases) {
    QSOLoggedFields f = contact();
    f.TimeOn = c.on;
    f.TimeOff = c.off;
    std::optional<QSO> q = parseQSOLogged(qsoLoggedDatagram(f));
    ASSERT_TRUE(q) << c.on.JulianDay;
    if (c.want) {
      EXPECT_EQ(q->Datetime, c.want) << c.on.JulianDay;
    } else {
      std::time_t now = std::time(nullptr);
      // The clock is read again after the parse, which also drops the fraction of a second, so the
      // two times can differ slightly.
      EXPECT_NEAR(static_cast<double>(parseIsoUtc(q->Datetime)), static_cast<double>(now), 5)
          << q->Datetime;
    }
  }
}

TEST(QSOLogged, Texts) {
  struct Case {
    std::optional<std::string> call, grid;
    bool wantRecord;
    const char* wantGrid;
  } cases[] = {
      {"K1ABC", "FN42", true, "FN42"},   {"K1ABC", std::nullopt, true, ""}, {"K1ABC", "", true, ""},
      {" k1abc ", "fn42", true, "fn42"},  // no trimming, no change of case
      {std::nullopt, "FN42", false, ""}, {"", "FN42", false, ""},
  };
  for (const auto& c : cases) {
    QSOLoggedFields f = contact();
    f.DxCall = c.call;
    f.DxGrid = c.grid;
    std::optional<QSO> q = parseQSOLogged(qsoLoggedDatagram(f));
    ASSERT_EQ(q.has_value(), c.wantRecord) << c.call.value_or("(null)");
    if (!q) continue;
    // The call is present here: the cases without one expect no record and have left the loop
    // above.
    EXPECT_EQ(q->Call, *c.call);
    EXPECT_EQ(q->Grid, c.wantGrid);
  }
}

TEST(QSOLogged, OtherMessages) {
  std::vector<uint8_t> wrongMagic = qsoLoggedDatagram(contact());
  // Changes the last byte of the big-endian magic, leaving type and fields as they were.
  wrongMagic[3] ^= 1;
  EXPECT_FALSE(parseQSOLogged(wrongMagic));

  // The same fields under another message type.
  WireWriter w;
  w.header(6).dateTime(contact().TimeOff).text("K1ABC").text("FN42").u64(14074000);
  // Mode, both reports, Tx power, comment and name: with these the message is complete, so only
  // its type can be the reason for refusing it.
  for (int i = 0; i < 6; ++i) w.text("x");
  w.dateTime(contact().TimeOn);
  EXPECT_FALSE(parseQSOLogged(w.bytes));

  EXPECT_FALSE(parseQSOLogged(statusDatagram({})));
  EXPECT_FALSE(parseQSOLogged(decodeDatagram({})));
  EXPECT_FALSE(parseQSOLogged({}));
}

// In the first case the reads of both calls run past the end, but on a copy of the decoder, so the
// contact itself still stands.
TEST(QSOLogged, MyCall) {
  struct Case {
    bool rest;
    std::string op, my;
    std::optional<std::string> want;
  } cases[] = {
      {false, "", "", std::nullopt},            // an older sender ends at the time on
      {true, "", "", std::nullopt},             // empty is none
      {true, "", "IZ2XYZ", "IZ2XYZ"},           // the station's call
      {true, "IZ2OP", "iz2xyz/p", "iz2xyz/p"},  // as sent
      {true, "IZ2OP", "", std::nullopt},        // the operator is not the station
  };
  for (const auto& c : cases) {
    QSOLoggedFields f = contact();
    f.Rest = c.rest;
    f.OperatorCall = c.op;
    f.MyCall = c.my;
    std::optional<QSO> q = parseQSOLogged(qsoLoggedDatagram(f));
    ASSERT_TRUE(q) << c.my;
    EXPECT_EQ(q->MyCall, c.want) << c.op << " " << c.my;
  }
}

TEST(QSOLogged, EveryTruncatedPrefix) {
  // Nothing until the time on is complete; from there on a message cut
  // anywhere is the same contact, with My call only once it is whole, and
  // the fields after it change nothing.
  const size_t end = qsoLoggedDatagram(contact()).size();
  // Kind 2 puts a 4-byte offset after the time on, and a cut inside it must still give no contact.
  // The offset is not applied, so the Datetime is the same for both kinds.
  for (uint8_t timeKind : {1, 2}) {
    QSOLoggedFields f = contact();
    f.TimeOn.TimeKind = timeKind;
    f.Rest = true;
    f.OperatorCall = "IZ2OP";
    f.MyCall = "IZ2XYZ";
    const size_t endOfTimeOn = end + (timeKind == 2 ? 4 : 0);
    // Each text is a 4-byte length and its bytes: 5 for "IZ2OP" and 6 for "IZ2XYZ", 19 in all
    // after the time on.
    const size_t endOfMyCall = endOfTimeOn + 4 + 5 + 4 + 6;
    std::vector<uint8_t> full = qsoLoggedDatagram(f);
    for (size_t n = 0; n <= full.size(); ++n) {
      std::optional<QSO> q = parseQSOLogged(std::span(full).first(n));
      // Compares both ways: no contact one byte too early, and none missing from endOfTimeOn on.
      ASSERT_EQ(q.has_value(), n >= endOfTimeOn)
          << "time kind " << int{timeKind} << ", " << n << " bytes";
      if (q) {
        EXPECT_EQ(q->Datetime, "2023-02-24T12:00:00Z");
        EXPECT_EQ(q->Call, "K1ABC");
        EXPECT_EQ(q->Comment, "");
        EXPECT_EQ(q->MyCall, n >= endOfMyCall ? std::optional<std::string>("IZ2XYZ") : std::nullopt)
            << n << " bytes";
      }
    }
  }
}

}  // namespace
