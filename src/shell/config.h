#pragma once

// config.json: reading it into a Config, and writing the template on the
// first run. Nothing here logs; the caller logs the error and stops.

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/result.h"

// The value of api_key in a new template; also counts as no key at all.
inline constexpr std::string_view kAPIKeyPlaceholder = "INCOLLA-QUI-LA-TUA-API-KEY";

// Reads the file at `path` into a Config with the defaults applied (port
// 2237, bind address "127.0.0.1"). When the file cannot be read (missing,
// a directory, not a regular file, a read fault) the template is created
// there, exclusively and with mode 0600, and an error telling the user to
// fill it in is returned; if that creation fails, "impossibile creare %s:
// %v". Other errors: "config.json non valido: %v" and "imposta api_key in
// %s ...". Never modifies an existing file. Any thread.
Result<Config> loadOrCreateConfig(const std::string& path);

// Parses the bytes of a config.json (a leading byte order mark skipped) and
// applies the defaults; does not check the key. Errors read "config.json
// non valido: " and the fault, which never quotes the file's content.
// Touches no file, so it may be fuzzed. Any thread.
Result<Config> parseConfig(std::string_view text);

// The template's bytes: the six keys with their first-run values, indented
// by two blanks, without a line feed after the closing brace.
std::string configTemplate();
