/*
 * Builds each datagram in memory by appending big-endian fields to a WireWriter's byte vector.
 * Every writer method returns the writer itself, so the order of a call chain is the order of the
 * bytes. The datagram functions begin with the header, append their message's fields and move the
 * vector out of a local writer.
 */
#include "wire_encoder.h"

#include <bit>

namespace {

// Julian day of 1970-01-01, the first day of the system clock.
constexpr int64_t kUnixEpochJulianDay = 2440588;

}  // namespace

int64_t julianDay(int year, unsigned month, unsigned day) {
  // Counts days from 1970, negative for earlier dates: 2023-02-24 is day 19412, giving 2460000. A
  // day past the month's end rolls into the next month.
  std::chrono::sys_days d{std::chrono::year{year} / std::chrono::month{month} /
                          std::chrono::day{day}};
  return d.time_since_epoch().count() + kUnixEpochJulianDay;
}

WireDateTime wireDateTimeAt(std::chrono::system_clock::time_point t) {
  // Rounding down, not toward zero, keeps Ms non-negative before 1970: one millisecond before the
  // epoch gives day 2440587 and Ms 86399999.
  auto day = std::chrono::floor<std::chrono::days>(t);
  WireDateTime out;
  out.JulianDay = day.time_since_epoch().count() + kUnixEpochJulianDay;
  out.Ms =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - day).count());
  return out;
}

WireWriter& WireWriter::u8(uint8_t v) {
  bytes.push_back(v);
  return *this;
}

WireWriter& WireWriter::u32(uint32_t v) {
  // The cast keeps the low eight bits of each shift. The counter must be signed, since the loop
  // ends when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

WireWriter& WireWriter::i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }

WireWriter& WireWriter::u64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

WireWriter& WireWriter::i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }

WireWriter& WireWriter::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }

WireWriter& WireWriter::text(std::string_view s) {
  // The length counts bytes, not characters. An empty text is four zero bytes, distinct from a
  // null text.
  u32(static_cast<uint32_t>(s.size()));
  bytes.insert(bytes.end(), s.begin(), s.end());
  return *this;
}

WireWriter& WireWriter::nullText() { return u32(0xFFFFFFFF); }

WireWriter& WireWriter::optText(const std::optional<std::string>& s) {
  return s ? text(*s) : nullText();
}

WireWriter& WireWriter::dateTime(const WireDateTime& t) {
  i64(t.JulianDay).u32(t.Ms).u8(t.TimeKind);
  // A date-time thus takes 13 bytes, or 17 with the offset.
  if (t.TimeKind == 2) i32(t.OffsetS);
  return *this;
}

WireWriter& WireWriter::header(uint32_t type, std::string_view id, uint32_t schema) {
  return u32(kWireMagic).u32(schema).u32(type).text(id);
}

std::vector<uint8_t> statusDatagram(const StatusFields& f) {
  WireWriter w;
  w.header(1, f.Id).u64(f.DialHz);
  if (f.Rest) {
    w.text(f.Mode).text("").text("").text(f.Mode);  // mode, DX call, report, Tx mode
    w.u8(0).u8(0).u8(1);                            // Tx enabled, transmitting, decoding
    w.u32(1500).u32(1500);                          // Rx and Tx audio offsets
    w.text(f.DeCall).text("").text("");             // own call and grid, DX grid
    w.u8(0).text("").u8(0).u8(0);  // Tx watchdog, sub-mode, fast mode, special operation
    w.u32(0xFFFFFFFF).u32(15);     // frequency tolerance, T/R period
    w.text("Default").text("");    // configuration name, Tx message
  }
  // bytes is a member, so returning it without the move would copy it.
  return std::move(w.bytes);
}

std::vector<uint8_t> decodeDatagram(const DecodeFields& f) {
  WireWriter w;
  w.header(2, f.Id).u8(f.New).u32(f.TimeMs).i32(f.Snr).f64(f.DeltaTime).u32(f.DeltaHz);
  w.text(f.Mode).optText(f.Message);
  // Position alone tells the flags apart: OffAir = 1 by itself ends the datagram with 0, 1.
  if (f.LowConfidence || f.OffAir) w.u8(f.LowConfidence.value_or(0));
  if (f.OffAir) w.u8(*f.OffAir);
  return std::move(w.bytes);
}

std::vector<uint8_t> qsoLoggedDatagram(const QSOLoggedFields& f) {
  WireWriter w;
  w.header(5, f.Id).dateTime(f.TimeOff).optText(f.DxCall).optText(f.DxGrid).u64(f.TxHz);
  w.optText(f.Mode).optText(f.RstSent).optText(f.RstRcvd).optText(f.TxPower);
  w.optText(f.Comments).optText(f.Name).dateTime(f.TimeOn);
  if (f.Rest) {
    // These are plain strings, so an unset one goes out as an empty text, not a null one.
    w.text(f.OperatorCall).text(f.MyCall).text(f.MyGrid);  // operator call, own call and grid
    w.text("").text("").text("");  // exchanges sent and received, propagation mode
  }
  return std::move(w.bytes);
}
