// Placeholder until the reader lands.
#include "protocol/qso_logged.h"

std::optional<QSO> parseQSOLogged(std::span<const uint8_t>) { return std::nullopt; }
