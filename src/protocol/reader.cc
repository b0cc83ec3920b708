#include "protocol/reader.h"

namespace {

// Julian days of 0001-01-01 and 9999-12-31 in the Gregorian calendar. Outside
// them a date is not a time a radio program means: the null date of the
// sender's date library arrives as the smallest int64_t.
constexpr int64_t kFirstJulianDay = 1721426;
constexpr int64_t kLastJulianDay = 5373484;
constexpr std::chrono::sys_days kEndOfYear9999{std::chrono::year{10000} / 1 / 1};
// Julian day of 1970-01-01, the first day of the system clock.
constexpr int64_t kUnixEpochJulianDay = 2440588;

}  // namespace

std::optional<UtcTime> decoder::dateTime() {
  int64_t jd = i64();
  uint32_t ms = u32();
  uint8_t timeKind = u8();
  if (timeKind == 2) i32();  // the offset from UTC is not applied
  if (err || jd < kFirstJulianDay || jd > kLastJulianDay) return std::nullopt;
  // Julian days and the system clock's days are both counts of days of the
  // Gregorian calendar, so within the range above one is the other shifted;
  // no calendar date is needed.
  std::chrono::sys_days day{std::chrono::days{jd - kUnixEpochJulianDay}};
  // A full 32-bit count of milliseconds carries past midnight into the
  // following days rather than being rejected; only a carry past the last
  // day of 9999 leaves the four-digit years that a time is written in.
  UtcTime t = day + std::chrono::seconds{ms / 1000};
  if (t >= kEndOfYear9999) return std::nullopt;
  return t;
}

uint32_t peekType(std::span<const uint8_t> datagram) {
  auto word = [&](size_t at) { return readBE32(datagram.data() + at); };
  if (datagram.size() < 4 || word(0) != kMagic) return 0xFFFFFFFF;
  if (datagram.size() < 12) return 0;  // cut short in the schema or the type
  return word(8);
}

std::optional<Header> readHeader(decoder& d) {
  // Magic, schema (any is accepted) and type at once: the header is read
  // for every datagram.
  if (!d.need(12)) return std::nullopt;
  const uint8_t* p = d.b.data() + d.pos;
  d.pos += 12;
  if (readBE32(p) != kMagic) return std::nullopt;
  Header h;
  h.Type = static_cast<MessageType>(readBE32(p + 8));
  h.Id = d.strView();
  if (d.err) return std::nullopt;
  return h;
}
