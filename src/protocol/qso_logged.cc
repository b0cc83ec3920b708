#include "protocol/qso_logged.h"

#include "base/result.h"
#include "protocol/reader.h"

namespace {

constexpr uint32_t kQSOLoggedType = 5;

std::string isoUtc(UtcTime t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return format("%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
}

}  // namespace

std::optional<QSO> parseQSOLogged(std::span<const uint8_t> datagram) {
  decoder d(datagram);
  if (!readHeader(d, kQSOLoggedType)) return std::nullopt;

  QSO q;
  std::optional<UtcTime> timeOff = d.dateTime();
  q.Call = d.str();
  q.Grid = d.str();
  q.Freq = d.u64();
  q.Mode = d.str();
  q.RstSent = d.str();
  q.RstRcvd = d.str();
  d.strView();  // Tx power
  q.Comment = d.str();
  d.strView();  // name
  std::optional<UtcTime> timeOn = d.dateTime();
  // Later schema versions add fields after the time on; they are not read.
  if (d.err || q.Call.empty()) return std::nullopt;

  UtcTime start;
  if (timeOn) {
    start = *timeOn;
  } else if (timeOff) {
    start = *timeOff;
  } else {
    start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  q.Datetime = isoUtc(start);
  return q;
}
