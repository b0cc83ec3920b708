#include "protocol/qso_logged.h"

#include "base/result.h"
#include "protocol/reader.h"

namespace {

// The string_view overloads of std::string go through a template that
// costs more than the copy itself; the pointer-and-length form does not.
void copyText(std::string& to, std::string_view from) { to.assign(from.data(), from.size()); }

// Two decimal digits of v (0 to 99) at p.
void putTwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

std::string isoUtc(UtcTime t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  const int year = static_cast<int>(ymd.year());
  const auto hour = static_cast<unsigned>(hms.hours().count());
  const auto minute = static_cast<unsigned>(hms.minutes().count());
  const auto second = static_cast<unsigned>(hms.seconds().count());
  if (year < 0 || year > 9999) {
    // Only a clock set far off gets here; printf writes what it can.
    return format("%04d-%02u-%02uT%02u:%02u:%02uZ", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hour, minute, second);
  }
  // Written by hand: printf costs several times the rest of the parse.
  char s[] = "0000-00-00T00:00:00Z";
  putTwoDigits(s, static_cast<unsigned>(year) / 100);
  putTwoDigits(s + 2, static_cast<unsigned>(year) % 100);
  putTwoDigits(s + 5, static_cast<unsigned>(ymd.month()));
  putTwoDigits(s + 8, static_cast<unsigned>(ymd.day()));
  putTwoDigits(s + 11, hour);
  putTwoDigits(s + 14, minute);
  putTwoDigits(s + 17, second);
  return std::string(s, sizeof s - 1);
}

}  // namespace

std::string qsoDatetime(UtcTime t) { return isoUtc(t); }

std::optional<QSO> parseQSOLogged(std::span<const uint8_t> datagram) {
  decoder d(datagram);
  auto h = readHeader(d);
  if (!h || h->Type != MessageType::QSOLogged) return std::nullopt;
  return parseQSOLogged(d);
}

std::optional<QSO> parseQSOLogged(decoder& d) {
  // Every path returns `out`, so the QSO is built in place and its strings
  // are never moved.
  std::optional<QSO> out;
  QSO& q = out.emplace();
  std::optional<UtcTime> timeOff = d.dateTime();
  copyText(q.Call, d.strView());
  copyText(q.Grid, d.strView());
  q.Freq = d.u64();
  copyText(q.Mode, d.strView());
  copyText(q.RstSent, d.strView());
  copyText(q.RstRcvd, d.strView());
  d.strView();  // Tx power
  copyText(q.Comment, d.strView());
  d.strView();  // name
  std::optional<UtcTime> timeOn = d.dateTime();
  if (d.err || q.Call.empty()) {
    out.reset();
    return out;
  }
  // Later schema versions add the operator call and My call after the time
  // on: read on a copy, so that a message cut inside them is still the
  // contact it was without them.
  decoder later = d;
  later.strView();  // operator call
  std::string_view myCall = later.strView();
  if (!later.err && !myCall.empty()) q.MyCall.emplace(myCall);

  UtcTime start;
  if (timeOn) {
    start = *timeOn;
  } else if (timeOff) {
    start = *timeOff;
  } else {
    start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  q.Datetime = isoUtc(start);
  return out;
}
