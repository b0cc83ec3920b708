// Arbitrary bytes as a datagram for the receive loop's QSO Logged path: no
// crash, no read outside the datagram, and a contact only with its
// guarantees.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/qso_logged.h"
#include "protocol/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> datagram(data, size);
  uint32_t type = peekType(datagram);
  if (std::optional<QSO> q = parseQSOLogged(datagram)) {
    const std::string& t = q->Datetime;
    bool wellFormed = t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' &&
                      t[13] == ':' && t[16] == ':' && t[19] == 'Z';
    if (type != 5 || q->Call.empty() || !wellFormed) __builtin_trap();
  }
  return 0;
}
