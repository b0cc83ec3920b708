#pragma once

// Status (type 1) and Decode (type 2) messages, from which reception
// reports are made. Nothing here logs or keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/reader.h"

struct Report {
  std::string Call;
  std::string Grid;    // "" when the message names none
  std::string Band;    // e.g. "20m"
  double FreqMHz = 0;  // dial plus audio offset
  int32_t SNR = 0;     // dB, as the radio program reported it
  bool CQ = false;
};

// Reports in the order they were accepted, oldest first.
using ReportList = std::vector<Report>;

// The fields of a Decode message that a report is made from. Text views
// the datagram's bytes and is valid only while they are.
struct DecodeMessage {
  int32_t SNR = 0;
  uint32_t DeltaHz = 0;   // audio offset from the dial
  std::string_view Text;  // never empty
};

// The parsers below read a message's fields from a decoder left after the
// header by readHeader, whose type said which message follows.

// What a Status message tells: the dial frequency in Hz (0 included) and,
// when the message carries it whole and not empty, the station's own call
// (DE call, after the Tx audio offset).
struct StatusMessage {
  uint64_t DialHz = 0;
  std::optional<std::string> DeCall;  // never empty
};

// The Status message's fields, or nullopt when it is cut short before the
// end of the dial frequency. A message that ends, or is cut, anywhere
// before the end of DE call has no DeCall.
std::optional<StatusMessage> parseStatus(decoder& d);

// The Decode message's fields, or nullopt when it is cut short, its text is
// empty, or the radio program marked the decode as low confidence or off
// air.
std::optional<DecodeMessage> parseDecode(decoder& d);

// A Report before its texts are copied: Call and Grid view the datagram's
// bytes and are valid only while they are; Band views static storage.
struct ReportView {
  std::string_view Call, Grid, Band;
  double FreqMHz = 0;
  int32_t SNR = 0;
  bool CQ = false;
  int8_t BandIndex = -1;  // Band's place in the plan (bandIndex), -1 if not known
};

// The report of a Decode message heard with the dial at dialHz, as views of
// the message's text, for a caller that may drop it without copying
// anything (most decodes repeat a station already reported). Returns
// nullopt when the text names no plausible station or the frequency is on
// no band. After "CQ", "RR73" may be a grid; elsewhere it is the sign-off.
// Safe on any thread.
std::optional<ReportView> parseReport(const DecodeMessage& m, uint64_t dialHz);

// The band name for a frequency, or "" outside the band plan. The view is
// of static storage.
std::string_view bandFromHz(uint64_t hz);

// The number of bands in the plan, and the place of a band name in it
// (0 for "160m" up to 11 for "2m"), or -1 for any other text.
inline constexpr int kBandCount = 12;
int bandIndex(std::string_view band);

// For tests and tools.

// parseStatus for a whole datagram, header included: the fields of a Status
// datagram, or nullopt for any other datagram. Any thread.
std::optional<StatusMessage> parseStatus(std::span<const uint8_t> datagram);

// parseReport for a whole Decode datagram, header included, as a Report
// that owns its strings; nullopt for any other datagram, one cut short, one
// marked low confidence or off air, or one parseReport refuses. Any thread.
std::optional<Report> parseReport(std::span<const uint8_t> datagram, uint64_t dialHz);

// The word rules of parseReport. isQualifier: a word after "CQ" that names
// whom the call is for rather than the caller: DX, EU, AF, AS, FD, NA, OC,
// SA, WW, QRP, POTA, SOTA, TEST (case matters) and every word shorter than
// 3 bytes. isGrid: four or six bytes, two capitals A to R, two digits;
// bytes 5 and 6 may be anything. plausibleCall: 3 to 12 bytes of digits,
// capitals and "/", with at least one digit and at least one capital or
// "/".
bool isQualifier(std::string_view word);
bool isGrid(std::string_view word);
bool plausibleCall(std::string_view word);
