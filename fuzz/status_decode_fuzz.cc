// Arbitrary bytes as a datagram for the reception-report path: no crash, no
// read outside the datagram, and a report only with its guarantees.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/reader.h"
#include "protocol/status_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> datagram(data, size);
  uint32_t type = peekType(datagram);
  std::optional<StatusMessage> status = parseStatus(datagram);
  if (status && (type != 1 || (status->DeCall && status->DeCall->empty()))) __builtin_trap();
  std::optional<uint64_t> dial;
  if (status) dial = status->DialHz;
  // No dial yet, the usual 20 m dial, and one the input chooses.
  for (uint64_t dialHz : {uint64_t{0}, uint64_t{14074000}, dial.value_or(size * 1000003)}) {
    std::optional<Report> r = parseReport(datagram, dialHz);
    if (!r) continue;
    bool sound = type == 2 && plausibleCall(r->Call) && !r->Band.empty() &&
                 bandFromHz(static_cast<uint64_t>(r->FreqMHz * 1e6 + 0.5)) == r->Band &&
                 (r->Grid.empty() || isGrid(r->Grid)) && !(r->Grid == "RR73" && !r->CQ);
    if (!sound) __builtin_trap();
  }
  return 0;
}
