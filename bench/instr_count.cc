// instr_count: runs one hot path N times, for instruction counts under
// callgrind and for heap allocation counts.
//
//   instr_count PATH N
//
// The inputs are made first; only bench_measure() does the counted work, so
// bench/instructions.sh runs this under callgrind with
// --toggle-collect=bench_measure and takes the difference between two
// values of N, which cancels the one-time costs. Printed on standard
// output: "PATH N ALLOCATIONS", the operator new calls made inside
// bench_measure. Exit status 2 for an unknown path.

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "protocol/qso_logged.h"
#include "protocol/reader.h"
#include "protocol/status_decode.h"
#include "stream/radio_programs.h"
#include "stream/receive_loop.h"
#include "uplink/report_buffer.h"
#include "uplink/service.h"

namespace {

// Every allocation goes through these, so the count is exact for C++ code.
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// The reference: the least a Decode parser can do, reading the header and
// the fields up to the message text with shifts and bounds checks.
struct BareDecode {
  int32_t snr = 0;
  uint32_t deltaHz = 0;
  std::string_view text;
};

bool bareDecode(std::span<const uint8_t> b, BareDecode& out) {
  size_t pos = 0;
  auto u32 = [&](uint32_t& v) {
    if (b.size() - pos < 4) return false;
    v = uint32_t{b[pos]} << 24 | uint32_t{b[pos + 1]} << 16 | uint32_t{b[pos + 2]} << 8 |
        uint32_t{b[pos + 3]};
    pos += 4;
    return true;
  };
  auto text = [&](std::string_view& s) {
    uint32_t n;
    if (!u32(n)) return false;
    if (n == 0xFFFFFFFF) n = 0;
    if (b.size() - pos < n) return false;
    s = std::string_view(reinterpret_cast<const char*>(b.data() + pos), n);
    pos += n;
    return true;
  };
  uint32_t magic, schema, type, ms, snr, dtHi, dtLo;
  std::string_view id, mode;
  if (!u32(magic) || magic != kMagic || !u32(schema) || !u32(type) || type != 2 || !text(id)) {
    return false;
  }
  if (b.size() - pos < 1) return false;
  ++pos;  // new decode
  if (!u32(ms) || !u32(snr) || !u32(dtHi) || !u32(dtLo) || !u32(out.deltaHz) || !text(mode) ||
      !text(out.text)) {
    return false;
  }
  out.snr = static_cast<int32_t>(snr);
  return true;
}

struct Inputs {
  std::vector<std::vector<uint8_t>> datagrams;
  // The radio program's address, for the paths that give one.
  sockaddr_in from{.sin_family = AF_INET,
                   .sin_port = htons(2237),
                   .sin_addr = {htonl(0x7f000001)},
                   .sin_zero = {}};
  std::vector<Report> reports;
  QSO qso;
  ReportList batch;
  ReportState st;
  // As the program has them: the table of radio programs hears every
  // datagram.
  RadioPrograms programs{std::chrono::minutes(2)};
  DatagramHandlers handlers{
      .Reports = st,
      .Programs = programs,
      .OnContact = [](const QSO&, const Datagram&, const RadioProgram*) {},
  };
};

enum class Path {
  DecodeNew,
  DecodeDup,
  LoopDecodeDup,
  PaceDecodeDup,
  Peek,
  ParseReport,
  BufferDup,
  BareDecodeRef,
  ParseQSO,
  QsoJson,
  ReportsJson,
};

struct PathName {
  const char* name;
  Path path;
};

constexpr PathName kPaths[] = {
    {"decode_new", Path::DecodeNew},
    {"decode_dup", Path::DecodeDup},
    {"loop_decode_dup", Path::LoopDecodeDup},
    {"pace_decode_dup", Path::PaceDecodeDup},
    {"peek_type", Path::Peek},
    {"parse_report", Path::ParseReport},
    {"buffer_dup", Path::BufferDup},
    {"bare_decode", Path::BareDecodeRef},
    {"parse_qso", Path::ParseQSO},
    {"qso_json", Path::QsoJson},
    {"reports_json_400", Path::ReportsJson},
};

// Stations that are heard again and again in the duplicate paths.
constexpr uint32_t kRecentStations = 64;
// A time within every station's window.
const MonoClock::time_point kNow = MonoClock::time_point() + std::chrono::hours(1);
// At the radio's pace, a datagram every 10 ms, each in a read of its own:
// 12,000 of them take two minutes, all within every station's window.
constexpr auto kPaceStep = std::chrono::milliseconds(10);

void prepare(Path path, size_t n, Inputs& in) {
  switch (path) {
    case Path::DecodeNew:
      for (uint32_t i = 0; i < n; ++i) in.datagrams.push_back(decodeFor(i, i));
      break;
    case Path::DecodeDup:
    case Path::LoopDecodeDup:
    case Path::PaceDecodeDup:
    case Path::Peek:
    case Path::ParseReport:
    case Path::BufferDup:
    case Path::BareDecodeRef:
      for (uint32_t i = 0; i < kRecentStations; ++i) in.datagrams.push_back(decodeFor(i, i));
      break;
    case Path::ParseQSO:
    case Path::QsoJson:
      in.datagrams.push_back(qsoFor(1));
      in.qso = *parseQSOLogged(in.datagrams.back());
      break;
    case Path::ReportsJson:
      for (uint32_t i = 0; i < 400; ++i)
        in.batch.push_back(*parseReport(decodeFor(i, i), kBenchDialHz));
      break;
  }
  // At the radio's pace the sender's address comes with every datagram.
  const bool pace = path == Path::PaceDecodeDup;
  const auto* from = pace ? reinterpret_cast<const sockaddr*>(&in.from) : nullptr;
  const socklen_t fromLen = pace ? sizeof in.from : 0;
  (void)dispatchDatagram(
      in.handlers, Datagram{.Bytes = statusFor(), .From = from, .FromLen = fromLen, .At = kNow});
  if (path == Path::DecodeDup || path == Path::LoopDecodeDup || path == Path::PaceDecodeDup ||
      path == Path::BufferDup) {
    // Heard once already, so that every counted call is a duplicate.
    for (const auto& d : in.datagrams) {
      in.reports.push_back(*parseReport(d, kBenchDialHz));
      (void)dispatchDatagram(in.handlers,
                             Datagram{.Bytes = d, .From = from, .FromLen = fromLen, .At = kNow});
    }
  }
}

// The values each path computes go here, so that none is optimised away.
volatile uint64_t sink;

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern "C" __attribute__((noinline)) void bench_measure(Path path, size_t n, Inputs& in) {
  const size_t m = in.datagrams.size();
  uint64_t acc = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (path) {
      case Path::DecodeNew:
      case Path::DecodeDup:
        acc += dispatchDatagram(in.handlers, Datagram{.Bytes = in.datagrams[i % m], .At = kNow});
        break;
      case Path::LoopDecodeDup: {
        // What the receive loop adds: the clock, once per batch of 16.
        if (i % 16 == 0) {
          timespec ts;
          clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
          acc += static_cast<uint64_t>(ts.tv_nsec);
        }
        acc += dispatchDatagram(in.handlers, Datagram{.Bytes = in.datagrams[i % m], .At = kNow});
        break;
      }
      case Path::PaceDecodeDup: {
        // One datagram per read: the clock for every one, each later than
        // the one before, from the radio program's address.
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        acc += static_cast<uint64_t>(ts.tv_nsec);
        acc += dispatchDatagram(in.handlers,
                                Datagram{.Bytes = in.datagrams[i % m],
                                         .From = reinterpret_cast<const sockaddr*>(&in.from),
                                         .FromLen = sizeof in.from,
                                         .At = kNow + kPaceStep * static_cast<int64_t>(i)});
        break;
      }
      case Path::Peek:
        acc += peekType(in.datagrams[i % m]);
        break;
      case Path::ParseReport:
        if (auto r = parseReport(in.datagrams[i % m], kBenchDialHz)) acc += r->Call.size();
        break;
      case Path::BufferDup:
        acc += bufferReport(in.st, in.reports[i % m], kNow);
        break;
      case Path::BareDecodeRef: {
        BareDecode b;
        if (bareDecode(in.datagrams[i % m], b)) acc += b.text.size();
        break;
      }
      case Path::ParseQSO:
        if (auto q = parseQSOLogged(in.datagrams[0])) acc += q->Call.size();
        break;
      case Path::QsoJson:
        acc += qsoJson(in.qso).size();
        break;
      case Path::ReportsJson:
        acc += reportsJson(in.batch).size();
        break;
    }
  }
  sink = acc;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: instr_count PATH N\npaths:", stderr);
    for (const PathName& p : kPaths) std::fprintf(stderr, " %s", p.name);
    std::fputs("\n", stderr);
    return 2;
  }
  const PathName* chosen = nullptr;
  for (const PathName& p : kPaths) {
    if (std::strcmp(argv[1], p.name) == 0) chosen = &p;
  }
  size_t n = std::strtoull(argv[2], nullptr, 10);
  if (!chosen || n == 0) {
    std::fprintf(stderr, "instr_count: unknown path %s or bad count %s\n", argv[1], argv[2]);
    return 2;
  }
  auto* in = new Inputs;
  prepare(chosen->path, n, *in);
  counting = true;
  bench_measure(chosen->path, n, *in);
  counting = false;
  std::printf("%s %zu %llu\n", chosen->name, n,
              static_cast<unsigned long long>(allocations.load()));
  return 0;
}
