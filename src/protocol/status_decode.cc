#include "protocol/status_decode.h"

#include <array>
#include <iterator>

#include "protocol/reader.h"

// parseDecode and parseReport run for every decoded transmission, dozens every 15 s: it
// works on views into the datagram and allocates nothing; the Report's
// strings, made only for a report that is kept, are short enough to stay
// inside the strings themselves.

namespace {

// The edges in whole hertz: a frequency in hertz divided by 10^6 compares
// with the edge in megahertz exactly as the hertz compare with these,
// since each edge's double is the nearest to its decimal and no whole
// number of hertz lies between the two.
struct BandRange {
  uint64_t lowHz, highHz;
  std::string_view name;
};

constexpr BandRange kBandPlan[] = {
    {1800000, 2000000, "160m"},  {3500000, 4000000, "80m"},   {5300000, 5500000, "60m"},
    {7000000, 7300000, "40m"},   {10100000, 10150000, "30m"}, {14000000, 14350000, "20m"},
    {18000000, 18200000, "17m"}, {21000000, 21450000, "15m"}, {24800000, 25000000, "12m"},
    {28000000, 29800000, "10m"}, {50000000, 54000000, "6m"},  {144000000, 148000000, "2m"},
};
static_assert(std::size(kBandPlan) == kBandCount);

// The band's place in the plan, or -1. The bands are in rising order.
int bandAt(uint64_t hz) {
  for (int i = 0; i < kBandCount; ++i) {
    if (hz < kBandPlan[i].lowHz) return -1;
    if (hz < kBandPlan[i].highHz) return i;
  }
  return -1;
}

// Length of the non-ASCII white-space character that starts at s[i], or 0:
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000 in UTF-8.
size_t unicodeSpaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0xC2 || c > 0xE3) return 0;
  size_t rest = s.size() - i;
  if (rest < 2) return 0;
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xC2) return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
  if (rest < 3) return 0;
  auto c2 = static_cast<unsigned char>(s[i + 2]);
  switch (c) {
    case 0xE1:
      return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
    case 0xE2:
      if (c1 == 0x80) {
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
      }
      return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
    case 0xE3:
      return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
  }
  return 0;
}

// The rule: words are split at white space (ASCII and the Unicode blanks
// the radio program may write), and a call is 3 to 12 digits, capitals and
// "/" with at least one digit and one capital or "/"; Report.WordTests and
// Report.Messages state both.
// What a byte is, as bits, so that one look-up per byte both finds where
// a word ends and gathers what the word is made of: the call test then
// looks at the gathered bits instead of at the bytes again. Messages are
// nearly always ASCII, so most bytes are decided by the look-up alone.
constexpr uint8_t kDigit = 1;        // "0" to "9"
constexpr uint8_t kCallLetter = 2;   // "A" to "Z" or "/"
constexpr uint8_t kOtherByte = 4;    // any other byte a word may hold
constexpr uint8_t kAsciiSpace = 8;   // blank, tab, line break, ...
constexpr uint8_t kMaybeSpace = 16;  // a lead byte of a UTF-8 white space
constexpr uint8_t kMayEndWord = kAsciiSpace | kMaybeSpace;
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kOtherByte);
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kCallLetter;
  t['/'] = kCallLetter;
  for (int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}) t[c] = kAsciiSpace;
  // A lead byte that starts no white space is part of the word.
  for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = kMaybeSpace | kOtherByte;
  return t;
}();

// isGrid, here so that it inlines into the decode path.
inline bool gridWord(std::string_view word) {
  if (word.size() != 4 && word.size() != 6) return false;
  auto field = [](char c) { return c >= 'A' && c <= 'R'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return field(word[0]) && field(word[1]) && digit(word[2]) && digit(word[3]);
}

struct Word {
  std::string_view text;
  uint8_t classes = 0;  // the kByteClass bits of all its bytes, or'ed
};

// plausibleCall on a word whose bytes were classed already: any byte other
// than a digit, a capital or "/" brings a bit of its own.
bool isCall(const Word& w) {
  return w.text.size() >= 3 && w.text.size() <= 12 && w.classes == (kDigit | kCallLetter);
}

// Hands out a message's words one at a time, so that a message whose first
// words already decide it is not read to its end.
struct WordReader {
  std::string_view s;
  size_t i = 0;

  // The next word, or false at the end of the message.
  bool next(Word& w) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t end = s.size();
    // White space before the word.
    uint8_t classes;
    for (;;) {
      if (i == end) return false;
      classes = kByteClass[p[i]];
      if (!(classes & kMayEndWord)) break;
      const size_t k = classes & kAsciiSpace ? 1 : unicodeSpaceAt(s, i);
      if (k == 0) break;
      i += k;
    }
    // The word: up to the end or the next white space. Its first byte, in
    // classes already, starts no white space, as seen above.
    const size_t start = i++;
    uint8_t c = 0;
    for (;;) {
      while (i < end && !((c = kByteClass[p[i]]) & kMayEndWord)) {
        classes |= c;
        ++i;
      }
      if (i == end || c & kAsciiSpace || unicodeSpaceAt(s, i) != 0) break;
      classes |= c;
      ++i;
    }
    w.text = std::string_view(s.data() + start, i - start);
    // Words are mostly parted by one blank: step over it now rather than
    // look at it again at the next call.
    if (i != end && c & kAsciiSpace) ++i;
    w.classes = classes;
    return true;
  }
};

// Appending to the new, empty strings is the cheapest copy std::string
// offers; assign goes through the general replace.
void copyReport(const ReportView& v, Report& r) {
  r.Call.append(v.Call);
  r.Grid.append(v.Grid);
  r.Band.append(v.Band);
  r.FreqMHz = v.FreqMHz;
  r.SNR = v.SNR;
  r.CQ = v.CQ;
}

}  // namespace

std::optional<StatusMessage> parseStatus(decoder& d) {
  StatusMessage m;
  m.DialHz = d.u64();
  if (d.err) return std::nullopt;
  // Mode, DX call, report, Tx mode, three flags and the Rx and Tx audio
  // offsets come before DE call; a message cut anywhere in them still gives
  // its dial frequency.
  for (int i = 0; i < 4; ++i) d.strView();
  if (d.need(3 + 4 + 4)) d.pos += 3 + 4 + 4;
  std::string_view deCall = d.strView();
  if (!d.err && !deCall.empty()) m.DeCall.emplace(deCall);
  return m;
}

std::optional<DecodeMessage> parseDecode(decoder& d) {
  // The fixed fields at once: new decode (u8), time of the transmission
  // (u32), SNR (i32), delta time (a double), delta frequency (u32).
  if (!d.need(21)) return std::nullopt;
  const uint8_t* p = d.b.data() + d.pos;
  d.pos += 21;
  DecodeMessage m;
  m.SNR = static_cast<int32_t>(readBE32(p + 5));
  m.DeltaHz = readBE32(p + 17);
  d.strView();  // mode
  m.Text = d.strView();
  if (d.err || m.Text.empty()) return std::nullopt;

  // The low-confidence and off-air flags came with a later schema; a sender
  // that leaves them out means them clear. A decode flagged either way may
  // be false or was never on the air, so it is no reception report.
  if (d.left() >= 1 && d.u8() != 0) return std::nullopt;
  if (d.left() >= 1 && d.u8() != 0) return std::nullopt;
  return m;
}

std::optional<StatusMessage> parseStatus(std::span<const uint8_t> datagram) {
  decoder d(datagram);
  auto h = readHeader(d);
  if (!h || h->Type != MessageType::Status) return std::nullopt;
  return parseStatus(d);
}

std::optional<ReportView> parseReport(const DecodeMessage& m, uint64_t dialHz) {
  WordReader words{m.Text};
  Word first, call;
  if (!words.next(first) || !words.next(call)) return std::nullopt;
  const bool cq = first.text == "CQ";
  if (cq) {
    if (isQualifier(call.text) && !words.next(call)) return std::nullopt;
  } else if (!isCall(first)) {
    return std::nullopt;
  }
  if (!isCall(call)) return std::nullopt;

  uint64_t hz = dialHz + m.DeltaHz;
  const int band = bandAt(hz);
  if (band < 0) return std::nullopt;

  // Between two stations RR73 passes the grid test but is the sign-off
  // "roger, 73", and as a locator it would put the station in the Arctic
  // Ocean.
  Word next;
  std::string_view grid;
  if (words.next(next) && gridWord(next.text) && (cq || next.text != "RR73")) grid = next.text;

  const double mhz = static_cast<double>(hz) / 1e6;
  const auto place = static_cast<int8_t>(band);
  return ReportView{call.text, grid, kBandPlan[band].name, mhz, m.SNR, cq, place};
}

std::optional<Report> parseReport(std::span<const uint8_t> datagram, uint64_t dialHz) {
  // Built in place in the one object that every path returns, so that the
  // strings are written once and never moved.
  std::optional<Report> out;
  decoder d(datagram);
  auto h = readHeader(d);
  if (!h || h->Type != MessageType::Decode) return out;
  auto m = parseDecode(d);
  if (!m) return out;
  if (auto v = parseReport(*m, dialHz)) copyReport(*v, out.emplace());
  return out;
}

std::string_view bandFromHz(uint64_t hz) {
  const int i = bandAt(hz);
  return i < 0 ? std::string_view() : kBandPlan[i].name;
}

int bandIndex(std::string_view band) {
  // The receive path knows the place already (ReportView::BandIndex); this
  // serves reports built elsewhere.
  for (int i = 0; i < kBandCount; ++i) {
    if (kBandPlan[i].name == band) return i;
  }
  return -1;
}

bool isQualifier(std::string_view word) {
  // The two-letter qualifiers (DX, EU, AF, AS, FD, NA, OC, SA, WW) fall
  // under the length rule.
  return word.size() < 3 || word == "QRP" || word == "POTA" || word == "SOTA" || word == "TEST";
}

bool isGrid(std::string_view word) { return gridWord(word); }

bool plausibleCall(std::string_view word) {
  Word w{word};
  for (char c : word) w.classes |= kByteClass[static_cast<unsigned char>(c)];
  return isCall(w);
}
