/*
 * Masks a key in a text, resuming each search after the inserted stars.
 */
#include "uplink/redact.h"

std::string redactKey(std::string text, std::string_view key) {
  if (key.size() < kMinRedactedKey) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}
