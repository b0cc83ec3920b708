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
  std::string Grid;     // "" when the message names none
  std::string Band;     // e.g. "20m"
  double FreqMHz = 0;   // dial plus audio offset
  int32_t SNR = 0;      // dB, as the radio program reported it
  bool CQ = false;
};

// The dial frequency in Hz of a Status datagram, or nullopt.
std::optional<uint64_t> parseStatus(std::span<const uint8_t> datagram);

// The report for a Decode datagram heard with the dial at dialHz, or nullopt
// when the message names no plausible station on a known band, or the radio
// program marked the decode as low confidence or off air.
std::optional<Report> parseReport(std::span<const uint8_t> datagram, uint64_t dialHz);

// The band name for a frequency, or "" outside the band plan.
std::string_view bandFromHz(uint64_t hz);

bool isQualifier(std::string_view word);
bool isGrid(std::string_view word);
bool plausibleCall(std::string_view word);
