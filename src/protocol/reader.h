#pragma once

// The radio program's UDP datagrams.
//
// Every integer on the wire is big-endian. A datagram starts with a header:
// magic (u32, 0xADBCCBDA), schema number (u32, any value accepted), message
// type (u32) and the sender's id (text). The message's own fields follow.
//
//   u8, u32, i32, u64, i64   1, 4, 4, 8, 8 bytes; signed values are two's
//                            complement
//   text                     u32 length n, then n bytes of UTF-8 taken as
//                            they are; n = 0 and n = 0xFFFFFFFF (null) both
//                            read as empty and nothing follows
//   date-time                i64 Julian day, u32 milliseconds since
//                            midnight, u8 time specification; with
//                            specification 2 an i32 offset in seconds
//                            follows (read, never applied)
//
// Senders add fields at the end in later schema versions, so bytes after
// the last field a parser wants are ignored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

inline constexpr uint32_t kMagic = 0xADBCCBDA;

// A UTC time to the second; "no time" is std::nullopt.
using UtcTime = std::chrono::sys_seconds;

// Reads fields from one datagram without copying it. The bytes are borrowed
// and must outlive the decoder. The first read that runs past the end sets
// `err`; from then on every read returns zero or empty, so a parser reads
// all its fields and tests `err` once.
struct decoder {
  std::span<const uint8_t> b;
  size_t pos = 0;
  std::optional<std::string> err;  // "pacchetto troppo corto" once set

  explicit decoder(std::span<const uint8_t> bytes) : b(bytes) {}

  // True when no error is marked and n bytes remain; otherwise marks the
  // error (again) and returns false.
  bool need(size_t n);
  uint8_t u8();
  uint32_t u32();
  int32_t i32();
  uint64_t u64();
  int64_t i64();
  // An owned copy of the text's bytes; empty for null, length 0 or a short
  // datagram.
  std::string str();
  // The date-time as UTC, or nullopt for Julian day 0, for a date outside
  // the years 1 to 9999, or when the error mark is set.
  std::optional<UtcTime> dateTime();
};

struct YMD {
  int64_t year, month, day;
};

// Gregorian date of a Julian day number. Defined for every int64_t value
// (the arithmetic wraps instead of overflowing); dates far outside the
// calendar come out as nonsense, never as undefined behaviour.
YMD julianToYMD(int64_t jdn);

// The message type of a datagram: 0xFFFFFFFF when the magic is wrong or
// missing, 0 when the datagram ends before the type.
uint32_t peekType(std::span<const uint8_t> datagram);
