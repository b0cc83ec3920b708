// Arbitrary bytes as a run of datagrams through the receive loop's dispatch,
// state included: the dial frequency that Status messages leave behind, per
// sender, and the five-minute repeat filter. The input is cut into datagrams before
// every later occurrence of the magic, so a seed is simply datagrams one
// after the other. No crash, no read outside a datagram, and the buffer
// only ever holds sound reports, at most 400.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "protocol/reader.h"
#include "protocol/status_decode.h"
#include "stream/radio_programs.h"
#include "stream/receive_loop.h"
#include "uplink/report_buffer.h"

namespace {

// Each datagram comes 150 s after the one before, so the third of a run
// falls exactly on the end of the repeat window.
MonoClock::time_point fakeNow;

constexpr uint8_t kMagicBytes[] = {0xAD, 0xBC, 0xCB, 0xDA};

// Where the next datagram starts: the next magic after `from`, or `end`.
// memmem rather than a loop here, whose every comparison the fuzzer would
// trace and pay for.
const uint8_t* nextStart(const uint8_t* from, const uint8_t* end) {
  if (end - from < 2) return end;
  const void* at = memmem(from + 1, static_cast<size_t>(end - from - 1), kMagicBytes, 4);
  return at ? static_cast<const uint8_t*>(at) : end;
}

void check(ReportState& st) {
  ReportList pending;
  takePendingReports(st, pending);
  if (pending.size() > 400) __builtin_trap();
  for (const Report& r : pending) {
    if (!plausibleCall(r.Call) ||
        bandFromHz(static_cast<uint64_t>(r.FreqMHz * 1e6 + 0.5)) != r.Band ||
        (!r.Grid.empty() && !isGrid(r.Grid))) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto st = std::make_unique<ReportState>();
  RadioPrograms programs(std::chrono::minutes(2));
  fakeNow = MonoClock::time_point{};

  const uint8_t* end = data + size;
  for (const uint8_t* at = data; at < end;) {
    const uint8_t* next = nextStart(at, end);
    std::span<const uint8_t> datagram(at, next);
    bool contact = false;
    DatagramHandlers h{.Reports = *st,
                       .Programs = programs,
                       .OnContact = [&contact](const QSO&, const Datagram&) { contact = true; }};
    (void)dispatchDatagram(h, Datagram{.Bytes = datagram, .At = fakeNow});
    if (contact != parseQSOLogged(datagram).has_value()) __builtin_trap();
    if (peekType(datagram) == 1) {
      decoder d(datagram);
      std::optional<Header> h = readHeader(d);
      std::optional<StatusMessage> status = parseStatus(datagram);
      std::optional<uint64_t> dial;
      if (status) dial = status->DialHz;
      // With no tick, a program goes unfollowed only when the 32 followed
      // all sent a Close: then it has no entry, and no dial.
      RadioProgram p;
      const bool followed = programs.find(h->Id, p);
      if (dial && (followed ? p.DialHz != *dial : programs.size() < RadioPrograms::kMaxPrograms)) {
        __builtin_trap();
      }
    }
    fakeNow += std::chrono::seconds(150);
    at = next;
  }
  check(*st);
  return 0;
}
