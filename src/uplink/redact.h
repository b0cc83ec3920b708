#pragma once

// Keeping the API key out of texts that leave the process: error texts,
// answers from the service, log lines.

#include <cstddef>
#include <string>
#include <string_view>

// Keys shorter than this are never replaced; see redactKey.
inline constexpr size_t kMinRedactedKey = 8;

// Returns `text` with each occurrence of `key` replaced by "***", read from
// the left, the search going on after each replacement. A key shorter than
// kMinRedactedKey bytes, the empty key included, leaves `text` as it is: a
// shorter key cannot be told from ordinary text, and "***" in place of a
// letter or two would garble words while hiding next to nothing. Never
// fails; safe from any thread.
std::string redactKey(std::string text, std::string_view key);
