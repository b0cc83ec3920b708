#pragma once

// Realistic datagrams for the benchmarks and measuring tools: stations with
// plausible calls and grids, Decode messages in the shapes a busy band
// carries, QSO Logged messages as the radio program sends them. Everything
// is made before a measurement starts; nothing here is timed.

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint64_t kBenchDialHz = 14074000;  // 20 m

// The call and grid of station i; distinct for every i below 10^7.
std::string stationCall(uint32_t i);
std::string stationGrid(uint32_t i);

// Station i heard in one of the usual message shapes, chosen by `shape`
// modulo 4: "CQ CALL GRID", "W9XYZ CALL GRID", "W9XYZ CALL -15",
// "W9XYZ CALL RR73". Every shape yields a report on 20 m. The low-confidence
// and off-air flags are written, clear, as current senders do.
std::vector<uint8_t> decodeFor(uint32_t i, uint32_t shape = 0);

// A Status with the dial on kBenchDialHz, with all the fields a sender
// writes.
std::vector<uint8_t> statusFor();

// A contact with station i, logged now, with the trailing fields of the
// current schema.
std::vector<uint8_t> qsoFor(uint32_t i);
