#pragma once

// config.json: reading it into a Config, and writing the template on the
// first run. Nothing here logs; the caller logs the error and stops.

#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/result.h"

// The value of api_key in a new template; also counts as no key at all.
inline constexpr std::string_view kAPIKeyPlaceholder = "INCOLLA-QUI-LA-TUA-API-KEY";

// Reads the file at `path` into a Config with the defaults applied (port
// 2237, bind address "127.0.0.1"). Only when there is no file at all
// (ENOENT) is the template created there, exclusively and with mode 0600,
// and an error telling the user to fill it in returned; if that creation
// fails, "impossibile creare <path>: <reason>". A file that exists but
// cannot be read, a directory or another file that is not a regular one
// gives "impossibile leggere <path>: <reason>". A regular file over
// 1 048 576 bytes is refused unread, with "<name> non valido: file troppo
// grande (<size> byte, al massimo 1048576)", <name> being configFileName
// of `path`; other faults of the content are those of parseConfig under
// the same name, and a record without a key gives "imposta api_key in
// <path> ...". Once the content has been parsed,
// `warnings` (when not null) receives one text per distinct top-level key
// that names no setting, also when the key is then refused. Never modifies
// an existing file. With `createMissing` false no template is written: a
// missing file is "impossibile leggere <path>: <reason>" (for -check). Any
// thread.
Result<Config> loadOrCreateConfig(const std::string& path,
                                  std::vector<std::string>* warnings = nullptr,
                                  bool createMissing = true);

// Parses the bytes of a config.json (a leading byte order mark skipped) and
// applies the defaults; does not check the key. Errors read "config.json
// non valido: " and the fault, which names its place and never quotes the
// file's content, save a forward_to target that is not host:port, has port
// 0 or is a multicast literal, and more than 8 targets
// (stream/forwarding.h), and a station_call that is "" or [] ("station_call:
// vuoto") or holds a call with a blank ("station_call: <call>: atteso un
// nominativo"); a NUL byte anywhere is a fault. On success, `warnings`
// (when not null) receives, in file order, "ATTENZIONE: chiave sconosciuta
// nella configurazione: <key>" for each distinct top-level key that matches
// no setting in any letter case, the name cut at 64 bytes and escaped as a
// datagram text, followed by " (forse <setting>?)" when a setting lies
// within edit distance 2 of the name lower-cased with '-' read as '_'.
// Touches no file, so it may be fuzzed. Any thread.
Result<Config> parseConfig(std::string_view text, std::vector<std::string>* warnings = nullptr);

// The name by which errors call the configuration file at `path`: its name
// without the folder, escaped as a datagram text. Pure.
std::string configFileName(std::string_view path);

// "<fileName> non valido: <fault>", the one form of a fault in a
// configuration file's content. Pure.
Error invalidConfig(std::string_view fileName, const Error& fault);

// The configuration at `path` as the Tramello that owns it would read it,
// for a look at the other stations beside this one: nothing is created,
// no lock taken, no warning kept. An error (whose text says little: it is
// not meant to be shown) for a file that cannot be read, is not valid or
// has no key. Any thread.
Result<Config> peekConfig(const std::string& path);

// The template's bytes: the six keys with their first-run values, indented
// by two blanks, without a line feed after the closing brace.
std::string configTemplate();

// How taking the configuration's lock ended.
enum class ConfigLock { kHeld, kTaken };

// Takes flock(LOCK_EX|LOCK_NB) on a read-only descriptor of the file at
// `path` and keeps that descriptor (close-on-exec) open for the life of the
// process, so that one configuration serves one process.
// The lock is on the file: a link to it is the same configuration, a copy
// is not. Needs only read permission. Returns kTaken when another process
// holds it, or the system's error when the lock cannot be tried. Main
// thread, at start.
Result<ConfigLock> lockConfigFile(const std::string& path);
