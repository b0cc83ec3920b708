// Arbitrary bytes as a file of the outbox: the reader must return an entry
// or an error, never crash or overflow on a date, and an entry it returns
// must come back the same through the file the program would write for it.
// Touches no file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contacts/outbox_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = parseOutboxEntry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e) {
    if (e.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (e->LoggedAt.time_since_epoch().count() < 0) __builtin_trap();
  auto back = parseOutboxEntry(outboxEntryText(*e));
  if (!back || back->Body != e->Body || back->Call != e->Call || back->LoggedAt != e->LoggedAt ||
      back->Tries != e->Tries || back->LastFailure != e->LastFailure ||
      back->RefusedOnce != e->RefusedOnce) {
    __builtin_trap();
  }
  return 0;
}
