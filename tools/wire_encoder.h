#pragma once

// Writes the radio program's UDP datagrams, field by field, big-endian.
// Written apart from the service's reader on purpose, so that tests reading
// these bytes back check one against the other. Used by the tests, the
// datagram sender, the benchmarks and the demo; needs only the standard
// library. A WireWriter is one datagram under construction: use it on one
// thread at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t kWireMagic = 0xADBCCBDA;
inline constexpr uint32_t kWireSchema = 3;

// A date-time as sent: Julian day, milliseconds since midnight, time kind
// (1 UTC, 2 offset from UTC, ...); the offset is written only for kind 2.
struct WireDateTime {
  int64_t JulianDay = 0;
  uint32_t Ms = 0;
  uint8_t TimeKind = 1;
  int32_t OffsetS = 0;
};

// The Julian day number of a Gregorian date.
int64_t julianDay(int year, unsigned month, unsigned day);
// The date-time of a UTC instant, time kind 1, to the millisecond.
WireDateTime wireDateTimeAt(std::chrono::system_clock::time_point t);

struct WireWriter {
  std::vector<uint8_t> bytes;  // everything written so far

  WireWriter& u8(uint8_t v);
  WireWriter& u32(uint32_t v);
  WireWriter& i32(int32_t v);
  WireWriter& u64(uint64_t v);
  WireWriter& i64(int64_t v);
  WireWriter& f64(double v);  // the IEEE 754 bits as a u64
  WireWriter& text(std::string_view s);
  WireWriter& nullText();  // the length 0xFFFFFFFF and nothing else
  // nullopt as a null text.
  WireWriter& optText(const std::optional<std::string>& s);
  WireWriter& dateTime(const WireDateTime& t);
  // Magic, schema, message type, sender's id.
  WireWriter& header(uint32_t type, std::string_view id = "tramello_send",
                     uint32_t schema = kWireSchema);
};

// Status (type 1).
struct StatusFields {
  uint64_t DialHz = 14074000;
  // Also write what a real radio program sends after the dial frequency
  // (mode, calls, reports, offsets, flags, ...).
  bool Rest = true;
  std::string Mode = "FT8";
  std::string DeCall = "";           // the station's own call, after the Tx audio offset
  std::string Id = "tramello_send";  // the sender's id in the header
};
std::vector<uint8_t> statusDatagram(const StatusFields& f);

// Decode (type 2). The two flags are written only when set to a value; the
// off-air flag needs the low-confidence flag before it, so giving only
// OffAir writes a clear low-confidence flag too.
struct DecodeFields {
  bool New = true;
  uint32_t TimeMs = 0;  // since midnight UTC
  int32_t Snr = -12;
  double DeltaTime = 0.2;
  uint32_t DeltaHz = 1512;
  std::string Mode = "~";
  std::optional<std::string> Message = "CQ K1ABC FN42";
  std::optional<uint8_t> LowConfidence;
  std::optional<uint8_t> OffAir;
  std::string Id = "tramello_send";  // the sender's id in the header
};
std::vector<uint8_t> decodeDatagram(const DecodeFields& f);

// QSO Logged (type 5): the eleven fields, then optionally those that later
// schema versions add. Texts set to nullopt are sent as null texts.
struct QSOLoggedFields {
  WireDateTime TimeOff;
  std::optional<std::string> DxCall = "K1ABC";
  std::optional<std::string> DxGrid = "FN42";
  uint64_t TxHz = 14074000;
  std::optional<std::string> Mode = "FT8";
  std::optional<std::string> RstSent = "-12";
  std::optional<std::string> RstRcvd = "-08";
  std::optional<std::string> TxPower = "";
  std::optional<std::string> Comments = "";
  std::optional<std::string> Name = "";
  WireDateTime TimeOn;
  // Operator call, own call (My call) and grid, exchanges sent and
  // received, propagation mode, written after the time on when Rest is set.
  bool Rest = false;
  std::string OperatorCall, MyCall, MyGrid;
  std::string Id = "tramello_send";  // the sender's id in the header
};
std::vector<uint8_t> qsoLoggedDatagram(const QSOLoggedFields& f);
