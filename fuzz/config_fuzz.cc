// Arbitrary bytes as the content of config.json: the reader must return a
// record or an error, never crash, and a record always carries the
// defaults it promises. Touches no file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = parseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cfg && (cfg->UDPPort == 0 || cfg->UDPBind.empty())) __builtin_trap();
  if (!cfg && cfg.error().message().rfind("config.json non valido: ", 0) != 0) __builtin_trap();
  return 0;
}
