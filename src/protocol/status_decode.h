#pragma once

// Status (type 1) and Decode (type 2) messages, from which reception
// reports are made. Nothing here logs or keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct Report {
  std::string Call;
  std::string Grid;    // "" when the message names none
  std::string Band;    // e.g. "20m"
  double FreqMHz = 0;  // dial plus audio offset
  int32_t SNR = 0;     // dB, as the radio program reported it
  bool CQ = false;
};

// The dial frequency in Hz of a Status datagram (0 included), or nullopt for
// another message type, a wrong magic or a datagram cut short before the end
// of the dial frequency. Safe on any thread.
std::optional<uint64_t> parseStatus(std::span<const uint8_t> datagram);

// The report for a Decode datagram heard with the dial at dialHz, or nullopt
// when the message names no plausible station on a known band, or the radio
// program marked the decode as low confidence or off air. After two calls
// "RR73" is the sign-off, never a grid. The Report owns
// its strings. Safe on any thread.
std::optional<Report> parseReport(std::span<const uint8_t> datagram, uint64_t dialHz);

// The band name for a frequency, or "" outside the band plan. The view is
// of static storage.
std::string_view bandFromHz(uint64_t hz);

// A word after "CQ" that names whom the call is for rather than the caller:
// DX, EU, AF, AS, FD, NA, OC, SA, WW, QRP, POTA, SOTA, TEST (case matters)
// and every word shorter than 3 bytes.
bool isQualifier(std::string_view word);
// Four or six bytes: two capitals A to R, two digits; bytes 5 and 6 may be
// anything.
bool isGrid(std::string_view word);
// 3 to 12 bytes of digits, capitals and "/", with at least one digit and at
// least one capital or "/".
bool plausibleCall(std::string_view word);
