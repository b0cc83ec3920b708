#include "shell/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/errno_error.h"
#include "base/file_io.h"
#include "log/log.h"
#include "stream/net_address.h"
#include "uplink/json_writer.h"

#ifndef TRAMELLO_DEFAULT_SERVER_URL
#error "TRAMELLO_DEFAULT_SERVER_URL must name the template's server_url"
#endif

namespace {

constexpr int64_t kDefaultPort = 2237;
constexpr const char* kDefaultBind = "127.0.0.1";
// A larger config.json is refused before it is read.
constexpr int64_t kMaxConfigBytes = 1048576;
// Unknown key names are shown cut to this many bytes.
constexpr size_t kMaxShownKey = 64;

// Where a setting's value goes in Config; its JSON kind follows from the
// member's type.
using Target = std::variant<std::string Config::*, int64_t Config::*, bool Config::*,
                            std::optional<bool> Config::*, std::vector<std::string> Config::*,
                            std::optional<std::vector<std::string>> Config::*>;

// A text or a list of texts: one text counts as a list of one.
using TextOrList = std::optional<std::vector<std::string>> Config::*;

// One row per key of config.json: the reader, the type checks, their error
// texts and the hint for a mistyped key all come from this table. A new
// setting is a row here and a field in Config.
struct Setting {
  std::string_view Key;
  Target Into;
};

constexpr Setting kSettings[] = {
    {"server_url", &Config::ServerURL},     {"api_key", &Config::APIKey},
    {"udp_port", &Config::UDPPort},         {"udp_bind", &Config::UDPBind},
    {"insecure_tls", &Config::InsecureTLS}, {"report_all", &Config::ReportAll},
    {"retry_failed", &Config::RetryFailed}, {"forward_to", &Config::ForwardTo},
    {"station_call", &Config::StationCall}, {"adif_log", &Config::AdifLog},
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Exact spelling first; without regard to case only when nothing matches.
const Setting* lookupSetting(std::string_view key) {
  for (const auto& s : kSettings)
    if (s.Key == key) return &s;
  for (const auto& s : kSettings)
    if (equalFoldASCII(s.Key, key)) return &s;
  return nullptr;
}

// Levenshtein distance between `a` and `b`, or `limit` + 1 when it is
// larger than `limit`.
size_t editDistance(std::string_view a, std::string_view b, size_t limit) {
  if (std::max(a.size(), b.size()) - std::min(a.size(), b.size()) > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return std::min(row[b.size()], limit + 1);
}

// The known key within edit distance 2 of `key` lower-cased with '-' as
// '_', the nearest and then the first in the table; "" when none is.
std::string_view likelyKey(std::string_view key) {
  if (key.size() > kMaxShownKey) return "";
  std::string norm(key);
  for (char& c : norm) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == '-') c = '_';
  }
  std::string_view best;
  size_t bestDistance = 3;
  for (const auto& s : kSettings) {
    size_t d = editDistance(norm, s.Key, 2);
    if (d < bestDistance) {
      best = s.Key;
      bestDistance = d;
    }
  }
  return best;
}

std::string unknownKeyWarning(std::string_view key) {
  std::string line = "ATTENZIONE: chiave sconosciuta nella configurazione: " +
                     escapeDatagramText(key.substr(0, kMaxShownKey));
  if (std::string_view known = likelyKey(key); !known.empty()) {
    line += " (forse " + std::string(known) + "?)";
  }
  return line;
}

// What a setting takes, as its type error says it.
std::string_view expectedKind(const Setting& s) {
  if (std::holds_alternative<std::string Config::*>(s.Into)) return "una stringa";
  if (std::holds_alternative<int64_t Config::*>(s.Into)) return "un numero intero";
  if (std::holds_alternative<std::vector<std::string> Config::*>(s.Into)) {
    return "un array di stringhe";
  }
  if (std::holds_alternative<TextOrList>(s.Into)) return "una stringa o un array di stringhe";
  return "true o false";
}

// The list a list setting fills, or null for any other setting.
std::vector<std::string>* listOf(Config& cfg, const Setting& s) {
  if (auto* list = std::get_if<std::vector<std::string> Config::*>(&s.Into)) return &(cfg.**list);
  if (auto* maybe = std::get_if<TextOrList>(&s.Into)) {
    auto& list = cfg.**maybe;
    if (!list) list.emplace();
    return &*list;
  }
  return nullptr;
}

bool hasBlank(std::string_view s) { return s.find_first_of(" \t\n\v\f\r") != s.npos; }

// station_call once read: present means at least one call, none empty or
// with a blank.
std::optional<std::string> stationCallFault(const Config& cfg) {
  if (!cfg.StationCall) return std::nullopt;
  if (cfg.StationCall->empty()) return "station_call: vuoto";
  for (const std::string& call : *cfg.StationCall) {
    if (call.empty()) return "station_call: vuoto";
    if (hasBlank(call)) {
      return "station_call: " + escapeDatagramText(call) + ": atteso un nominativo";
    }
  }
  return std::nullopt;
}

// Receives the parser's events in file order. Only the members of the
// top-level object are looked at; everything nested deeper is skipped. A
// value of the wrong type is remembered and parsing goes on, so that a
// syntax fault anywhere in the file is the one reported.
class ConfigHandler {
 public:
  using json = nlohmann::json;

  explicit ConfigHandler(std::string_view text) : text_(text) {}

  Config cfg;
  std::optional<std::string> fault;      // the first fault found
  std::vector<std::string> unknownKeys;  // top-level keys naming no field, each once

  bool null() {
    if (listItem("null", nullptr)) return true;
    // A null leaves its field as it was; a document of null reads as an
    // empty object.
    endValue();
    return true;
  }
  bool boolean(bool v) {
    if (listItem("un booleano", nullptr)) return true;
    if (const Setting* f = take("un booleano")) {
      if (auto* flag = std::get_if<bool Config::*>(&f->Into)) {
        cfg.** flag = v;
      } else if (auto* maybe = std::get_if<std::optional<bool> Config::*>(&f->Into)) {
        cfg.** maybe = v;
      } else {
        typeFault(*f, "un booleano");
      }
    }
    endValue();
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (listItem("un numero", nullptr)) return true;
    if (const Setting* f = take("un numero")) setInteger(*f, v);
    endValue();
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (listItem("un numero", nullptr)) return true;
    if (const Setting* f = take("un numero")) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        numberFault(*f, "");
      } else {
        setInteger(*f, static_cast<int64_t>(v));
      }
    }
    endValue();
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    if (listItem("un numero", nullptr)) return true;
    if (const Setting* f = take("un numero")) numberFault(*f, literal);
    endValue();
    return true;
  }
  bool string(json::string_t& v) {
    if (listItem("una stringa", &v)) return true;
    if (const Setting* f = take("una stringa")) {
      if (auto* text = std::get_if<std::string Config::*>(&f->Into)) {
        cfg.** text = std::move(v);
      } else if (auto* one = std::get_if<TextOrList>(&f->Into)) {
        cfg.** one = std::vector<std::string>{std::move(v)};
      } else {
        typeFault(*f, "una stringa");
      }
    }
    endValue();
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // JSON text holds none
  bool start_object(size_t) { return startContainer("un oggetto"); }
  bool start_array(size_t) {
    // A later list replaces an earlier one, as any later value does.
    std::vector<std::string>* list = depth_ == 1 && pending_ ? listOf(cfg, *pending_) : nullptr;
    if (!list) return startContainer("un array");
    listing_ = pending_;
    list->clear();
    items_ = 0;
    ++depth_;
    return true;
  }
  bool end_object() { return endContainer(); }
  bool end_array() {
    if (depth_ == 2) listing_ = nullptr;
    return endContainer();
  }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    pending_ = lookupSetting(k);
    if (!pending_ && seenUnknown_.insert(k).second) unknownKeys.push_back(k);
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the text around the fault, which may
    // hold the API key: name the place instead.
    if (position > text_.size()) {
      fault = "fine inattesa del testo JSON";
      return false;
    }
    size_t at = position == 0 ? 0 : position - 1;
    fault = (done_ ? "testo dopo l'oggetto JSON" : "errore di sintassi") + placeOf(text_, at);
    return false;
  }

  // " alla riga L, colonna C" for the byte at offset `at` of `text`.
  static std::string placeOf(std::string_view text, size_t at) {
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    return format(" alla riga %zu, colonna %zu", line, at - lineStart + 1);
  }

 private:
  // The setting that a value of `kind` at the current place fills, or null
  // when the value is skipped. A top-level value other than an object or
  // null is a fault.
  const Setting* take(std::string_view kind) {
    if (depth_ == 0) {
      noteFault("atteso un oggetto JSON, trovato " + std::string(kind));
      return nullptr;
    }
    if (depth_ != 1) return nullptr;
    return pending_;
  }
  void endValue() {
    if (depth_ == 1) pending_ = nullptr;
    if (depth_ == 0) done_ = true;
  }
  // An element of the list being read; true when it was one. A text is
  // kept, anything else is a fault.
  bool listItem(std::string_view kind, json::string_t* text) {
    if (depth_ != 2 || !listing_) return false;
    ++items_;
    if (!text) {
      noteFault(format("%s: elemento %zu: atteso una stringa, trovato %s",
                       std::string(listing_->Key).c_str(), items_, std::string(kind).c_str()));
    } else {
      listOf(cfg, *listing_)->push_back(std::move(*text));
    }
    return true;
  }
  bool startContainer(std::string_view kind) {
    // A container inside the list is an element of the wrong kind; its own
    // members are skipped like any nested value.
    if (depth_ == 2 && listing_) {
      listItem(kind, nullptr);
      ++depth_;
      return true;
    }
    if (depth_ > 0 || kind != "un oggetto") {
      if (const Setting* f = take(kind)) typeFault(*f, kind);
    }
    // Members of a nested container are not settings, whatever their keys.
    pending_ = nullptr;
    ++depth_;
    return true;
  }
  bool endContainer() {
    --depth_;
    endValue();
    return true;
  }
  void setInteger(const Setting& f, int64_t v) {
    if (auto* number = std::get_if<int64_t Config::*>(&f.Into)) {
      cfg.** number = v;
    } else {
      typeFault(f, "un numero");
    }
  }
  // The parser hands over fractions, exponent forms and integers beyond
  // 64 bits alike as floating point; only the literal tells them apart.
  void numberFault(const Setting& f, std::string_view literal) {
    if (!std::holds_alternative<int64_t Config::*>(f.Into)) {
      typeFault(f, "un numero");
    } else if (literal.find_first_of(".eE") != std::string_view::npos) {
      typeFault(f, "un numero con decimali o esponente");
    } else {
      noteFault(std::string(f.Key) + ": numero fuori dall'intervallo degli interi a 64 bit");
    }
  }
  void typeFault(const Setting& f, std::string_view found) {
    noteFault(std::string(f.Key) + ": atteso " + std::string(expectedKind(f)) + ", trovato " +
              std::string(found));
  }
  void noteFault(std::string s) {
    if (!fault) fault = std::move(s);
  }

  std::string_view text_;
  size_t depth_ = 0;
  bool done_ = false;                 // the top-level value is complete
  const Setting* pending_ = nullptr;  // the setting the current key names
  const Setting* listing_ = nullptr;  // the list setting whose elements are being read
  size_t items_ = 0;                  // the elements of that list so far
  std::unordered_set<std::string> seenUnknown_;
};

// Creates the template at `path` with O_EXCL, so nothing that is already
// there (a file, a directory, a dangling link) is ever emptied or followed.
Result<void> createTemplate(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno);
  // The user pastes the key into this file: owner only, whatever the umask.
  Result<void> written =
      fchmod(fd, 0600) == 0 ? writeAll(fd, configTemplate()) : Result<void>(errnoError(errno));
  int closed = close(fd) == 0 ? 0 : errno;
  if (!written) return written;
  if (closed != 0) return errnoError(closed);
  return {};
}

}  // namespace

std::string configTemplate() {
  JsonWriter w(/*indented=*/true);
  w.beginObject();
  w.key("server_url");
  w.string(TRAMELLO_DEFAULT_SERVER_URL);
  w.key("api_key");
  w.string(kAPIKeyPlaceholder);
  w.key("udp_port");
  w.integer(kDefaultPort);
  w.key("udp_bind");
  w.string(kDefaultBind);
  w.key("insecure_tls");
  w.boolean(false);
  w.key("report_all");
  w.boolean(true);
  w.endObject();
  return w.take();
}

namespace {

// parseConfig's work, with each fault's text alone, for the caller to say
// which file it is in.
Result<Config> settingsOf(std::string_view text, std::vector<std::string>* warnings) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The parser would take a NUL for the end of the text and accept what
  // comes before it.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return errorf("byte NUL%s", ConfigHandler::placeOf(text, nul).c_str());
  }
  ConfigHandler handler(text);
  // The parser would skip a second byte order mark by itself; only one is
  // allowed.
  if (text.starts_with("\xEF")) {
    return errorf("errore di sintassi alla riga 1, colonna 1");
  }
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || handler.fault) {
    return errorf("%s", handler.fault ? handler.fault->c_str() : "errore di sintassi");
  }
  if (warnings) {
    for (const auto& k : handler.unknownKeys) warnings->push_back(unknownKeyWarning(k));
  }
  Config cfg = std::move(handler.cfg);
  if (cfg.ForwardTo.size() > kMaxForwardTargets) {
    return errorf("forward_to: al massimo %zu destinazioni, trovate %zu", kMaxForwardTargets,
                  cfg.ForwardTo.size());
  }
  for (const std::string& target : cfg.ForwardTo) {
    if (auto t = parseForwardTarget(target); !t) {
      return errorf("forward_to: %s", t.error().message().c_str());
    }
  }
  if (auto fault = stationCallFault(cfg)) return Error(*fault);
  if (cfg.AdifLog) {
    if (cfg.AdifLog->empty()) return Error("adif_log: vuoto");
    for (const std::string& log : *cfg.AdifLog) {
      if (log.empty()) return Error("adif_log: vuoto");
    }
  }
  if (cfg.UDPPort == 0) cfg.UDPPort = kDefaultPort;
  if (cfg.UDPBind.empty()) cfg.UDPBind = kDefaultBind;
  return cfg;
}

}  // namespace

std::string configFileName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == path.npos ? path : path.substr(slash + 1);
  return escapeDatagramText(name.empty() ? path : name);
}

Error invalidConfig(std::string_view fileName, const Error& fault) {
  return Error(std::string(fileName) + " non valido: " + fault.message());
}

Result<Config> parseConfig(std::string_view text, std::vector<std::string>* warnings) {
  auto cfg = settingsOf(text, warnings);
  if (!cfg) return invalidConfig("config.json", cfg.error());
  return cfg;
}

Result<Config> loadOrCreateConfig(const std::string& path, std::vector<std::string>* warnings,
                                  bool createMissing) {
  // O_NONBLOCK and the check for a regular file keep a FIFO or a device at
  // the path from blocking start-up for ever. A link is followed: the file
  // may well live elsewhere.
  SmallFile file = readSmallFile(AT_FDCWD, path.c_str(), kMaxConfigBytes, /*followLink=*/true);
  if (file.Directory) file.Errno = EISDIR;
  if (file.TooLarge >= 0) {
    return invalidConfig(
        configFileName(path),
        errorf("file troppo grande (%lld byte, al massimo %lld)",
               static_cast<long long>(file.TooLarge), static_cast<long long>(kMaxConfigBytes)));
  }
  if (file.NotRegular) {
    return errorf("impossibile leggere %s: non e' un file regolare", path.c_str());
  }
  if (file.Errno != 0 && (file.Errno != ENOENT || !createMissing)) {
    return errorf("impossibile leggere %s: %s", path.c_str(),
                  errnoError(file.Errno).message().c_str());
  }
  if (file.Errno == ENOENT) {
    if (auto created = createTemplate(path); !created) {
      return errorf("impossibile creare %s: %s", path.c_str(), created.error().message().c_str());
    }
    return errorf(
        "creato config.json di esempio in:\n  %s\n\nCompila api_key (dalla Dashboard del sito) "
        "e riavvia.\nSuggerimento: scarica il client gia' configurato dalla Dashboard",
        path.c_str());
  }
  auto cfg = settingsOf(file.Text, warnings);
  if (!cfg) return invalidConfig(configFileName(path), cfg.error());
  if (cfg->APIKey.empty() || cfg->APIKey == kAPIKeyPlaceholder) {
    return errorf("imposta api_key in %s (la trovi nella Dashboard del sito)", path.c_str());
  }
  return cfg;
}

Result<Config> peekConfig(const std::string& path) {
  SmallFile file = readSmallFile(AT_FDCWD, path.c_str(), kMaxConfigBytes, /*followLink=*/true);
  if (!file.ok()) return Error("illeggibile");
  auto cfg = settingsOf(file.Text, nullptr);
  if (!cfg) return cfg;
  if (cfg->APIKey.empty() || cfg->APIKey == kAPIKeyPlaceholder) return Error("senza api_key");
  return cfg;
}

Result<ConfigLock> lockConfigFile(const std::string& path) {
  // flock, not fcntl or lockf: those need a descriptor open for writing,
  // and the service user may only read its configuration.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return ConfigLock::kHeld;  // fd kept: it holds the lock
  int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return ConfigLock::kTaken;
  return errnoError(err);
}
