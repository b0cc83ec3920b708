/*
 * Builds the benchmarks' datagrams as pure functions of a station number, except for the contact's
 * clock times. Call and grid are spelled from the number in mixed radix, then placed in a field
 * struct that the wire encoder turns into bytes. No state is kept, so equal arguments give equal
 * decodes.
 */
#include "bench_inputs.h"

#include <chrono>

#include "wire_encoder.h"

namespace {

constexpr const char* kPrefixes[] = {"K",  "W",  "N",  "DL", "JA", "G",  "F",  "I",  "EA", "VK",
                                     "PY", "UA", "SP", "OK", "HA", "YO", "LZ", "OH", "SM", "LA"};
constexpr uint32_t kPrefixCount = sizeof kPrefixes / sizeof kPrefixes[0];

}  // namespace

std::string stationCall(uint32_t i) {
  // Prefix, region digit, a suffix of three letters: 20 * 10 * 26^3 calls,
  // then a fourth letter for the rest.
  std::string call = kPrefixes[i % kPrefixCount];
  // Each division drops the digit just used: 4567 gives I, then 8, then WAA, so I8WAA.
  i /= kPrefixCount;
  call += static_cast<char>('0' + i % 10);
  i /= 10;
  for (int k = 0; k < 3; ++k) {
    call += static_cast<char>('A' + i % 26);
    i /= 26;
  }
  // Zero means three letters sufficed; 3515200 is the first with a fourth, K0AAAA. Calls repeat
  // from 94910400 on.
  if (i > 0) call += static_cast<char>('A' + (i - 1) % 26);
  return call;
}

// Grids repeat after 32400 stations, so only the call tells later ones apart.
std::string stationGrid(uint32_t i) {
  std::string grid;
  grid += static_cast<char>('A' + i % 18);
  grid += static_cast<char>('A' + i / 18 % 18);
  grid += static_cast<char>('0' + i / 324 % 10);
  grid += static_cast<char>('0' + i / 3240 % 10);
  return grid;
}

std::vector<uint8_t> decodeFor(uint32_t i, uint32_t shape) {
  DecodeFields f;
  f.TimeMs = 45000;
  // The cast precedes the minus, which would wrap on an unsigned value; the range is 0 to -23.
  f.Snr = -static_cast<int32_t>(i % 24);
  f.DeltaHz = 300 + i % 2500;
  switch (shape % 4) {
    case 0:
      f.Message = "CQ " + stationCall(i) + " " + stationGrid(i);
      break;
    case 1:
      f.Message = "W9XYZ " + stationCall(i) + " " + stationGrid(i);
      break;
    case 2:
      f.Message = "W9XYZ " + stationCall(i) + " -15";
      break;
    default:
      f.Message = "W9XYZ " + stationCall(i) + " RR73";
      break;
  }
  f.LowConfidence = 0;
  f.OffAir = 0;
  return decodeDatagram(f);
}

std::vector<uint8_t> statusFor() {
  StatusFields f;
  f.DialHz = kBenchDialHz;
  return statusDatagram(f);
}

std::vector<uint8_t> qsoFor(uint32_t i) {
  QSOLoggedFields f;
  // One clock reading serves both times, keeping them exactly a minute apart.
  const auto now = std::chrono::system_clock::now();
  f.TimeOff = wireDateTimeAt(now);
  f.TimeOn = wireDateTimeAt(now - std::chrono::minutes(1));
  f.DxCall = stationCall(i);
  f.DxGrid = stationGrid(i);
  f.TxHz = kBenchDialHz + 1500;
  f.Comments = "bench";
  f.Rest = true;
  f.MyCall = "W9XYZ";
  f.MyGrid = "EN52";
  return qsoLoggedDatagram(f);
}
