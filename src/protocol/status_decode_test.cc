/*
 * Builds whole datagrams with the encoders, runs them through the datagram forms of parseReport
 * and parseStatus, and compares the result with tables of expected fields. Message text, frequency
 * and flags each vary while the rest of the datagram stays valid, so a failing row points at one
 * rule. Two tests cut a good datagram at every length to pin down where a result first appears.
 * The word rules and the band plan are also checked directly, without a datagram around them.
 */
#include "protocol/status_decode.h"

#include <gtest/gtest.h>

#include "wire_encoder.h"

namespace {

// Lies in the 20m range, 14000000 up to but not including 14350000. Expected values such as
// 14.075512 and offsets such as 276000 are worked out from it by hand, so they must change with
// it.
constexpr uint64_t kDial = 14074000;

// A white-space escape right before FN42 ends its string literal there, because a hex escape takes
// in every hex digit that follows and F is one. In the U+200B row the joined word is 5 + 3 + 4 =
// 12 bytes, which the length limit of a call still allows; it is refused for the bytes that are
// neither digit, capital nor "/".
TEST(Report, Messages) {
  struct Case {
    const char* message;
    const char* wantCall;  // nullptr: no report
    // A row that stops after wantCall expects no grid and a CQ, so a message between two stations
    // must spell out its grid, even as "", to reach wantCQ.
    const char* wantGrid = "";
    bool wantCQ = true;
  } cases[] = {
      {"CQ K1ABC FN42", "K1ABC", "FN42"},
      {"CQ DX K1ABC FN42", "K1ABC", "FN42"},
      {"CQ POTA K1ABC FN42", "K1ABC", "FN42"},
      {"CQ TEST K1ABC", "K1ABC"},
      {"CQ JA K1ABC", "K1ABC"},  // any word under three bytes qualifies
      {"CQ dx K1ABC", "K1ABC"},
      {"CQ pota K1ABC", nullptr},  // no qualifier, so "pota" is the call
      {"CQ DX", nullptr},
      {"CQ K1ABC", "K1ABC"},
      {"CQ", nullptr},
      {"CQ K1ABC FN42ab", "K1ABC", "FN42ab"},
      {"CQ EA8/K1ABC IL18", "EA8/K1ABC", "IL18"},
      {"CQ K1ABC SS42", "K1ABC"},  // S is past R: no grid
      {"CQ K1ABCDEFGHIJ", "K1ABCDEFGHIJ"},
      {"CQ K1ABCDEFGHIJK", nullptr},  // 13 bytes
      {"W9XYZ K1ABC FN42", "K1ABC", "FN42", false},
      {"W9XYZ K1ABC -15", "K1ABC", "", false},
      {"W9XYZ K1ABC R-15", "K1ABC", "", false},
      {"W9XYZ K1ABC RR73", "K1ABC", "", false},  // the sign-off, not a grid
      {"W9XYZ K1ABC RR74", "K1ABC", "RR74", false},
      {"W9XYZ K1ABC", "K1ABC", "", false},
      {"TNX 73 GL", nullptr},
      {"cq K1ABC FN42", nullptr},
      {"W9XYZ <K1ABC> FN42", nullptr},
      {"<W9XYZ> K1ABC FN42", nullptr},
      {"K1ABC", nullptr},
      {"", nullptr},
      {" \t\r\n ", nullptr},
      // Runs of any white space separate words, at both ends too.
      {"CQ\tK1ABC\xc2\xa0"
       "FN42",
       "K1ABC", "FN42"},
      {"  W9XYZ\xe3\x80\x80K1ABC\r\n\v\fFN42  ", "K1ABC", "FN42", false},
      {"CQ\xe2\x80\xa8K1ABC\xe2\x81\x9f"
       "FN42\xe2\x80\xa9",
       "K1ABC", "FN42"},
      {"CQ\xc2\x85K1ABC\xe1\x9a\x80"
       "FN42",
       "K1ABC", "FN42"},
      {"CQ\xe2\x80\x80\xe2\x80\x8aK1ABC\xe2\x80\xaf"
       "FN42",
       "K1ABC", "FN42"},
      {"CQ K1ABC\xe2\x80\x8b"
       "FN42",
       nullptr},                           // U+200B is no white space
      {"CQ\xe2\x80 K1ABC FN42", nullptr},  // a cut sequence is part of a word
  };
  for (const auto& c : cases) {
    DecodeFields f;
    f.Message = c.message;
    std::optional<Report> r = parseReport(decodeDatagram(f), kDial);
    ASSERT_EQ(r.has_value(), c.wantCall != nullptr) << c.message;
    // Needed before the comparisons below: wantCall is null in the rows without a report, and a
    // std::string must not be compared with a null pointer.
    if (!r) continue;
    EXPECT_EQ(r->Call, c.wantCall) << c.message;
    EXPECT_EQ(r->Grid, c.wantGrid) << c.message;
    EXPECT_EQ(r->CQ, c.wantCQ) << c.message;
    EXPECT_EQ(r->Band, "20m") << c.message;
    // Only Message is set above, so the frequency and SNR expected here rest on the defaults of
    // DecodeFields: 14.075512 MHz is the dial plus 1512 Hz. Exact equality holds because dividing
    // a whole number of hertz by 1e6 rounds to the double nearest the decimal, which is also what
    // the literal is.
    EXPECT_EQ(r->FreqMHz, 14.075512) << c.message;
    EXPECT_EQ(r->SNR, -12) << c.message;
  }
}

TEST(Report, FrequencyAndFlags) {
  struct Case {
    uint64_t dial;
    uint32_t delta;
    // The parser knows the two flags only by their position after the text, so no row gives offAir
    // without lowConfidence. Any value but 0 counts as set, hence the row with 2.
    std::optional<uint8_t> lowConfidence, offAir;
    const char* wantBand;  // nullptr: no report
    double wantMHz = 0;
  } cases[] = {
      {kDial, 1512, std::nullopt, std::nullopt, "20m", 14.075512},
      {kDial, 275999, std::nullopt, std::nullopt, "20m", 14.349999},
      {kDial, 276000, std::nullopt, std::nullopt, nullptr},  // 14.35 MHz
      {0, 1512, std::nullopt, std::nullopt, nullptr},
      {0, 1799999, std::nullopt, std::nullopt, nullptr},
      {0, 14074000, std::nullopt, std::nullopt, "20m", 14.074},
      {50313000, 1000, std::nullopt, std::nullopt, "6m", 50.314},
      {UINT64_MAX, 14074001, std::nullopt, std::nullopt, "20m", 14.074},  // the sum wraps
      {kDial, 1512, 0, std::nullopt, "20m", 14.075512},
      {kDial, 1512, 0, 0, "20m", 14.075512},
      {kDial, 1512, 1, std::nullopt, nullptr},
      {kDial, 1512, 1, 0, nullptr},
      {kDial, 1512, 2, 0, nullptr},
      {kDial, 1512, 0, 1, nullptr},
  };
  for (const auto& c : cases) {
    DecodeFields f;
    f.DeltaHz = c.delta;
    // Differs from the -12 that Messages expects by default, which shows that the SNR is read from
    // the datagram.
    f.Snr = 7;
    f.LowConfidence = c.lowConfidence;
    f.OffAir = c.offAir;
    std::optional<Report> r = parseReport(decodeDatagram(f), c.dial);
    const std::string where =
        testing::PrintToString(c.dial) + " + " + testing::PrintToString(c.delta) + " flags " +
        testing::PrintToString(c.lowConfidence) + " " + testing::PrintToString(c.offAir);
    ASSERT_EQ(r.has_value(), c.wantBand != nullptr) << where;
    if (!r) continue;
    EXPECT_EQ(r->Band, c.wantBand) << where;
    EXPECT_EQ(r->FreqMHz, c.wantMHz) << where;
    EXPECT_EQ(r->SNR, 7) << where;
  }
}

TEST(Report, EveryTruncatedPrefix) {
  // Nothing until the message text is complete; a flag cut off is a clear
  // flag; other message types give nothing.
  DecodeFields f;
  f.LowConfidence = 0;
  f.OffAir = 0;
  std::vector<uint8_t> full = decodeDatagram(f);
  for (size_t n = 0; n <= full.size(); ++n) {
    // The two flags are the last two bytes. At full.size() - 2 the text is whole and no flag is
    // left to read, so the report already stands; one byte less cuts the text.
    EXPECT_EQ(parseReport(std::span(full).first(n), kDial).has_value(), n >= full.size() - 2) << n;
  }
  EXPECT_FALSE(parseReport(statusDatagram({}), kDial));
  QSOLoggedFields q;
  EXPECT_FALSE(parseReport(qsoLoggedDatagram(q), kDial));
  // Byte 0 belongs to the magic number, so readHeader now refuses the datagram that the last turn
  // of the loop accepted whole.
  full[0] = 0;
  EXPECT_FALSE(parseReport(full, kDial));
}

TEST(Status, DialFrequencyAndDeCall) {
  const struct {
    StatusFields f;
    // Expected exactly as sent: parseStatus applies no call rule and changes no case, so
    // "iz2xyz/p" comes back in small letters.
    std::optional<std::string> deCall;
  } cases[] = {
      {{.DialHz = kDial, .Rest = false}, std::nullopt},
      {{.DialHz = 0, .Rest = false}, std::nullopt},
      {{.DialHz = kDial, .Rest = true}, std::nullopt},  // empty is none
      {{.DialHz = 0, .Rest = true, .DeCall = "IZ2XYZ"}, "IZ2XYZ"},
      {{.DialHz = kDial, .Rest = true, .DeCall = "iz2xyz/p"}, "iz2xyz/p"},
  };
  for (const auto& c : cases) {
    std::optional<StatusMessage> s = parseStatus(statusDatagram(c.f));
    ASSERT_TRUE(s) << c.f.DeCall;
    EXPECT_EQ(s->DialHz, c.f.DialHz);
    EXPECT_EQ(s->DeCall, c.deCall) << c.f.DeCall;
  }
  EXPECT_FALSE(parseStatus(decodeDatagram({})));
  std::vector<uint8_t> wrongMagic = statusDatagram({});
  wrongMagic[1] = 0;
  EXPECT_FALSE(parseStatus(wrongMagic));
}

TEST(Status, EveryTruncatedPrefix) {
  // Nothing until the dial frequency is whole; then the dial alone until
  // DE call is whole; the fields after it change nothing.
  const size_t endOfDial = statusDatagram({.Rest = false}).size();
  // Mode "FT8", DX call, report, Tx mode "FT8", three flags, two offsets,
  // then DE call.
  const size_t endOfDeCall = endOfDial + 7 + 4 + 4 + 7 + 3 + 8 + 4 + 6;
  std::vector<uint8_t> full = statusDatagram({.DialHz = kDial, .DeCall = "IZ2XYZ"});
  for (size_t n = 0; n <= full.size(); ++n) {
    std::optional<StatusMessage> s = parseStatus(std::span(full).first(n));
    ASSERT_EQ(s.has_value(), n >= endOfDial) << n;
    if (!s) continue;
    EXPECT_EQ(s->DialHz, kDial) << n;
    EXPECT_EQ(s->DeCall, n >= endOfDeCall ? std::optional<std::string>("IZ2XYZ") : std::nullopt)
        << n;
  }
}

// The rules overlap: FN42 is both a grid and a plausible call, so in a message a word's position
// decides which it is. plausibleCall or's together the class bits of all bytes and wants exactly
// digit and capital: "1/2" gives both, "ABC" and "123" one each, and "K1-ABC" adds a third.
TEST(Report, WordTests) {
  struct Case {
    const char* word;
    bool qualifier, grid, call;
  } cases[] = {
      {"", true, false, false},
      {"A", true, false, false},
      {"dx", true, false, false},
      {"73", true, false, false},
      {"DX", true, false, false},
      {"QRP", true, false, false},
      {"POTA", true, false, false},
      {"SOTA", true, false, false},
      {"TEST", true, false, false},
      {"qrp", false, false, false},
      {"Test", false, false, false},
      {"DXX", false, false, false},
      {"FN42", false, true, true},
      {"RR73", false, true, true},
      {"AA00", false, true, true},
      {"SA00", false, false, true},
      {"FN4A", false, false, true},
      {"fn42", false, false, false},
      {"FN42ab", false, true, false},  // the last two bytes are not examined
      {"FN42\xc3\xa9", false, true, false},
      {"FN42a", false, false, false},
      {"FN42abc", false, false, false},
      {"K1ABC", false, false, true},
      {"1/2", false, false, true},
      {"ABC", false, false, false},
      {"123", false, false, false},
      {"K1-ABC", false, false, false},
      {"K1ABC\xc3\xa9", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isQualifier(c.word), c.qualifier) << c.word;
    EXPECT_EQ(isGrid(c.word), c.grid) << c.word;
    EXPECT_EQ(plausibleCall(c.word), c.call) << c.word;
  }
}

// Each range includes its low edge and excludes its high one: 1999999 is 160m, while 2000000 is
// past it and below 3500000, so it has no band. UINT64_MAX runs past the last entry of the plan.
TEST(Report, BandFromHz) {
  struct Case {
    uint64_t hz;
    const char* want;
  } cases[] = {
      {0, ""},           {1799999, ""},     {1800000, "160m"}, {1999999, "160m"}, {2000000, ""},
      {3500000, "80m"},  {5300000, "60m"},  {5500000, ""},     {7000000, "40m"},  {7299999, "40m"},
      {7300000, ""},     {10100000, "30m"}, {10149999, "30m"}, {10150000, ""},    {14000000, "20m"},
      {14349999, "20m"}, {14350000, ""},    {18100000, "17m"}, {21450000, ""},    {24915000, "12m"},
      {28074000, "10m"}, {29800000, ""},    {50000000, "6m"},  {54000000, ""},    {144000000, "2m"},
      {147999999, "2m"}, {148000000, ""},   {UINT64_MAX, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bandFromHz(c.hz), c.want) << c.hz;
}

}  // namespace
