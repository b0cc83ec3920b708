#pragma once

// A reception report as the tests of the report path use it: a CQ from FN42
// on 20 m unless told otherwise.

#include <string>
#include <utility>

#include "protocol/status_decode.h"

inline Report makeReport(std::string call, std::string band = "20m") {
  Report r;
  r.Call = std::move(call);
  r.Grid = "FN42";
  r.Band = std::move(band);
  r.FreqMHz = 14.075512;
  r.SNR = -12;
  r.CQ = true;
  return r;
}
