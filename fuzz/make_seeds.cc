// fuzz_seeds DIR...: writes datagrams of every handled message type, in the
// shapes real senders produce, into each DIR as seed inputs for the fuzz
// targets. Exit status 1 when a file cannot be written.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "wire_encoder.h"

namespace {

std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(statusDatagram({}));
  out.push_back(statusDatagram({.DialHz = 50313000, .Rest = false}));

  const char* messages[] = {
      "CQ K1ABC FN42",
      "CQ DX K1ABC FN42",
      "CQ POTA K1ABC",
      "W9XYZ K1ABC -15",
      "W9XYZ K1ABC RR73",
      "K1ABC W9XYZ R-08",
      "CQ EA8/K1ABC IL18ab",
      "TNX 73 GL",
      "CQ\tK1ABC\xc2\xa0"
      "FN42",
      "W9XYZ\xe3\x80\x80K1ABC\xe2\x80\xa8"
      "FN42",
  };
  for (const char* m : messages) {
    DecodeFields f;
    f.Message = m;
    out.push_back(decodeDatagram(f));
  }
  DecodeFields flagged;
  flagged.LowConfidence = 1;
  flagged.OffAir = 0;
  out.push_back(decodeDatagram(flagged));

  QSOLoggedFields q;
  q.TimeOff = {2460000, 43260000, 1};
  q.TimeOn = {2460000, 43200500, 2, 3600};
  q.Comments = "caff\xc3\xa8";
  out.push_back(qsoLoggedDatagram(q));
  q.Rest = true;
  q.MyCall = "IZ2XYZ";
  q.DxGrid = std::nullopt;
  q.TimeOn = {std::numeric_limits<int64_t>::min(), 0, 1};
  out.push_back(qsoLoggedDatagram(q));

  // Runs of datagrams one after the other, for the target that feeds the
  // report path in sequence: a dial frequency, then decodes heard on it,
  // one of them twice, then another band.
  std::vector<uint8_t> run = statusDatagram({});
  auto append = [&run](const std::vector<uint8_t>& d) {
    run.insert(run.end(), d.begin(), d.end());
  };
  for (const char* m : {"CQ K1ABC FN42", "W9XYZ K1ABC RR73", "CQ K1ABC FN42", "CQ DX W9XYZ EN52"}) {
    DecodeFields f;
    f.Message = m;
    append(decodeDatagram(f));
  }
  append(statusDatagram({.DialHz = 7074000, .Rest = false}));
  append(decodeDatagram({}));
  out.push_back(run);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto all = seeds();
  for (int i = 1; i < argc; ++i) {
    std::filesystem::create_directories(argv[i]);
    for (size_t n = 0; n < all.size(); ++n) {
      std::filesystem::path p = std::filesystem::path(argv[i]) / ("seed_" + std::to_string(n));
      std::ofstream f(p, std::ios::binary);
      f.write(reinterpret_cast<const char*>(all[n].data()),
              static_cast<std::streamsize>(all[n].size()));
      if (!f) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", p.c_str());
        return 1;
      }
    }
  }
  return 0;
}
