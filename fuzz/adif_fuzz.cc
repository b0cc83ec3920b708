// Arbitrary bytes as the radio program's ADIF log: the reader must never
// crash or read outside the text; every record it returns has fields with
// upper-case names and values of valid UTF-8; reading a prefix, then the
// rest from where the prefix stopped, gives the same records as one read;
// a contact made from a record has a call and a well-formed time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "protocol/adif.h"

namespace {

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool sameRecords(const std::vector<AdifRecord>& a, const std::vector<AdifRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Offset != b[i].Offset || a[i].Fields.size() != b[i].Fields.size()) return false;
    for (size_t k = 0; k < a[i].Fields.size(); ++k) {
      if (a[i].Fields[k].Name != b[i].Fields[k].Name ||
          a[i].Fields[k].Value != b[i].Fields[k].Value) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AdifRead all = readAdif(text);
  if (all.Consumed > size) __builtin_trap();
  int64_t last = -1;
  for (const AdifRecord& r : all.Records) {
    if (r.Fields.empty() || r.Offset <= last || r.Offset >= static_cast<int64_t>(all.Consumed)) {
      __builtin_trap();
    }
    last = r.Offset;
    for (const AdifField& f : r.Fields) {
      if (f.Name.empty() || !validUtf8(f.Value)) __builtin_trap();
      for (char c : f.Name) {
        if (c >= 'a' && c <= 'z') __builtin_trap();
      }
    }
    if (std::optional<AdifContact> c = contactFromAdif(r)) {
      const std::string& t = c->Qso.Datetime;
      bool wellFormed = t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' &&
                        t[13] == ':' && t[16] == ':' && t[19] == 'Z';
      if (c->Qso.Call.empty() || !wellFormed) __builtin_trap();
    }
  }

  // A read cut where the first byte says, then the rest.
  const size_t cut = size == 0 ? 0 : data[0] * size / 256;
  AdifRead head = readAdif(text.substr(0, cut));
  if (head.Consumed > cut) __builtin_trap();
  AdifRead tail = readAdif(text.substr(head.Consumed), static_cast<int64_t>(head.Consumed));
  head.Records.insert(head.Records.end(), tail.Records.begin(), tail.Records.end());
  if (!sameRecords(head.Records, all.Records)) __builtin_trap();
  return 0;
}
