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

// A Report before its texts are copied: Call and Grid view the datagram's
// bytes and are valid only while they are; Band views static storage.
struct ReportView {
  std::string_view Call, Grid, Band;
  double FreqMHz = 0;
  int32_t SNR = 0;
  bool CQ = false;
};

// What parseReport yields, as views, for a caller that may drop the report
// without copying anything (most decodes repeat a station already
// reported). Same rules and results as parseReport. Safe on any thread.
std::optional<ReportView> parseReportView(std::span<const uint8_t> datagram, uint64_t dialHz);

// The Report that owns copies of v's texts.
Report toReport(const ReportView& v);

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
