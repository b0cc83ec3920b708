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
//                            midnight, u8 time kind (1 UTC, 2 offset from
//                            UTC, ...); with kind 2 an i32 offset in
//                            seconds follows (read, never applied)
//
// Senders add fields at the end in later schema versions, so bytes after
// the last field a parser wants are ignored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr uint32_t kMagic = 0xADBCCBDA;

// The big-endian integers at p, which must hold the bytes.
inline uint32_t readBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A UTC time to the second; "no time" is std::nullopt.
using UtcTime = std::chrono::sys_seconds;

// Reads fields from one datagram without copying it. The bytes are borrowed
// and must outlive the decoder. The first read that runs past the end sets
// `err`, the short-read mark; from then on every read returns zero or
// empty, so a parser reads all its fields and tests `err` once.
struct decoder {
  std::span<const uint8_t> b;
  size_t pos = 0;
  bool err = false;  // a read ran past the end

  explicit decoder(std::span<const uint8_t> bytes) : b(bytes) {}

  // The fixed-width reads are defined here so that they inline into the
  // parsers: one runs for every decoded transmission.

  // True when no error is marked and n bytes remain; otherwise marks the
  // error (again) and returns false.
  bool need(size_t n) {
    if (!err && n <= left()) [[likely]]
      return true;
    err = true;
    return false;
  }
  uint8_t u8() { return need(1) ? b[pos++] : 0; }
  uint32_t u32() {
    if (!need(4)) return 0;
    const uint8_t* p = b.data() + pos;
    pos += 4;
    return readBE32(p);
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() {
    if (!need(8)) return 0;
    const uint8_t* p = b.data() + pos;
    pos += 8;
    return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 |
           uint64_t{p[3]} << 32 | uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 |
           uint64_t{p[6]} << 8 | uint64_t{p[7]};
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  // The text borrowed from the datagram, valid only while the datagram's
  // bytes are: for fields that are skipped or only looked at. Empty for
  // null, length 0 or a short datagram.
  std::string_view strView() {
    uint32_t n = u32();
    if (n == 0 || n == 0xFFFFFFFF || !need(n)) return {};
    std::string_view s(reinterpret_cast<const char*>(b.data() + pos), n);
    pos += n;
    return s;
  }
  // The same text as an owned copy of its bytes.
  std::string str() { return std::string(strView()); }
  // The date-time as UTC, or nullopt for Julian day 0, for a date outside
  // the years 1 to 9999 (before or after the milliseconds are added), or
  // when the error mark is set. The offset of time kind 2 is not
  // applied.
  std::optional<UtcTime> dateTime();

  // Bytes not read yet; lets a parser take a trailing field that older
  // senders leave out as absent rather than as a short datagram.
  size_t left() const { return b.size() - pos; }
};

// The message types this system reads. A header may carry any other value,
// which names a message that nothing here handles.
enum class MessageType : uint32_t {
  Status = 1,
  Decode = 2,
  QSOLogged = 5,
  Close = 6,  // the radio program is exiting
};

struct Header {
  MessageType Type;     // any value the sender wrote, known or not
  std::string_view Id;  // the sender's id, borrowed from the datagram
};

// Reads the header at the start of d's datagram and leaves d at the
// message's first field. nullopt when the magic is wrong or the header is
// cut short; the schema number is not looked at.
std::optional<Header> readHeader(decoder& d);

// The message type of a whole datagram, for tools and tests that hold one:
// 0xFFFFFFFF when the magic is wrong or missing, 0 when the datagram ends
// before the type. The receive loop reads the header once with readHeader.
uint32_t peekType(std::span<const uint8_t> datagram);
