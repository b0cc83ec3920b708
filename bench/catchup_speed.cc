// What following the radio program's log costs: the first sight of a log of
// N records in the radio program's own layout (100 000 by default, about
// 30 MB), and a tick when nothing grew. Prints both figures; run under
// `strace -f -c -e trace=%file,%desc` to see the system calls of the ticks.
//
//   catchup_speed [RECORDS] [TICKS]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "contacts/catchup.h"

namespace {

// One record as the radio program writes it, about 300 bytes.
std::string record(int i) {
  char call[16];
  snprintf(call, sizeof call, "K%dABC", i % 10000);
  char time[8];
  snprintf(time, sizeof time, "%02d%02d%02d", i / 3600 % 24, i / 60 % 60, i % 60);
  std::string c = call;
  return "<call:" + std::to_string(c.size()) + ">" + c +
         " <gridsquare:4>FN42 <mode:3>FT8 <rst_sent:3>-12 <rst_rcvd:3>-08 "
         "<qso_date:8>20230224 <time_on:6>" +
         time + " <qso_date_off:8>20230224 <time_off:6>" + time +
         " <band:3>20m <freq:9>14.074123 <station_callsign:6>IZ2XYZ "
         "<my_gridsquare:6>JN45AB <tx_pwr:3>100 <comment:20>FT8  Sent: -12  Rcvd <name:5>Mario "
         "<operator:6>IZ2XYZ <eor>\n";
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int ticks = argc > 2 ? std::atoi(argv[2]) : 100000;
  char tmpl[] = "/tmp/catchup-speed-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl, log = root + "/wsjtx_log.adi";
  {
    std::ofstream out(log, std::ios::binary);
    out << "ADIF Export\n<adif_ver:5> 3.1.1\n<programid:6> WSJT-X\n<eoh>\n";
    for (int i = 0; i < records; ++i) out << record(i);
  }
  const auto size = std::filesystem::file_size(log);
  // Read once so that the first sight measures the reading, not the disk.
  {
    std::ifstream in(log, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
  }

  auto dir = CatchupDir::open(root + "/catchup");
  if (!dir) {
    fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 1;
  }
  LogFollower f(*dir, log);
  CatchupHooks hooks{[](const QSO&) { return false; }, [](const CaughtUp&) {}};
  auto t = std::chrono::steady_clock::now();
  auto lines = f.tick(MonoClock::now(), true, hooks);
  const double first = msSince(t);
  for (const std::string& l : lines) printf("%s\n", l.c_str());
  printf("first sight: %d records, %.1f MB, %.1f ms\n", records, size / 1e6, first);

  t = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) {
    if (!f.tick(MonoClock::now(), false, hooks).empty()) return 1;
  }
  printf("tick, nothing grew: %.2f us each over %d ticks\n", msSince(t) * 1000 / ticks, ticks);
  std::filesystem::remove_all(root);
  return 0;
}
