#include "shell/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <vector>

#include "shell/errno_error.h"
#include "shell/log.h"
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

enum class Field {
  kNone,
  kServerURL,
  kAPIKey,
  kUDPPort,
  kUDPBind,
  kInsecureTLS,
  kReportAll,
  kRetryFailed
};

struct FieldName {
  Field field;
  std::string_view key;
};

constexpr FieldName kFields[] = {
    {Field::kServerURL, "server_url"},     {Field::kAPIKey, "api_key"},
    {Field::kUDPPort, "udp_port"},         {Field::kUDPBind, "udp_bind"},
    {Field::kInsecureTLS, "insecure_tls"}, {Field::kReportAll, "report_all"},
    {Field::kRetryFailed, "retry_failed"},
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
Field lookupField(std::string_view key) {
  for (const auto& f : kFields)
    if (f.key == key) return f.field;
  for (const auto& f : kFields)
    if (equalFoldASCII(f.key, key)) return f.field;
  return Field::kNone;
}

std::string_view keyOf(Field field) {
  for (const auto& f : kFields)
    if (f.field == field) return f.key;
  return "";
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
  for (const auto& f : kFields) {
    size_t d = editDistance(norm, f.key, 2);
    if (d < bestDistance) {
      best = f.key;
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

std::string_view expectedKind(Field field) {
  switch (field) {
    case Field::kUDPPort:
      return "un numero intero";
    case Field::kInsecureTLS:
    case Field::kReportAll:
    case Field::kRetryFailed:
      return "true o false";
    default:
      return "una stringa";
  }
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
  std::optional<std::string> fault;  // the first fault found
  std::vector<std::string> unknownKeys;  // top-level keys naming no field, each once

  bool null() {
    // A null leaves its field as it was; a document of null reads as an
    // empty object.
    endValue();
    return true;
  }
  bool boolean(bool v) {
    if (auto f = take("un booleano")) {
      if (*f == Field::kInsecureTLS) {
        cfg.InsecureTLS = v;
      } else if (*f == Field::kReportAll) {
        cfg.ReportAll = v;
      } else if (*f == Field::kRetryFailed) {
        cfg.RetryFailed = v;
      } else {
        typeFault(*f, "un booleano");
      }
    }
    endValue();
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (auto f = take("un numero")) setInteger(*f, v);
    endValue();
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (auto f = take("un numero")) {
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
    if (auto f = take("un numero")) numberFault(*f, literal);
    endValue();
    return true;
  }
  bool string(json::string_t& v) {
    if (auto f = take("una stringa")) {
      switch (*f) {
        case Field::kServerURL:
          cfg.ServerURL = std::move(v);
          break;
        case Field::kAPIKey:
          cfg.APIKey = std::move(v);
          break;
        case Field::kUDPBind:
          cfg.UDPBind = std::move(v);
          break;
        default:
          typeFault(*f, "una stringa");
      }
    }
    endValue();
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // JSON text holds none
  bool start_object(size_t) { return startContainer("un oggetto"); }
  bool start_array(size_t) { return startContainer("un array"); }
  bool end_object() { return endContainer(); }
  bool end_array() { return endContainer(); }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    pending_ = lookupField(k);
    if (pending_ == Field::kNone && seenUnknown_.insert(k).second) unknownKeys.push_back(k);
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
  // The field that a value of `kind` at the current place fills, or nullopt
  // when the value is skipped. A top-level value other than an object or
  // null is a fault.
  std::optional<Field> take(std::string_view kind) {
    if (depth_ == 0) {
      noteFault("atteso un oggetto JSON, trovato " + std::string(kind));
      return std::nullopt;
    }
    if (depth_ != 1 || pending_ == Field::kNone) return std::nullopt;
    return pending_;
  }
  void endValue() {
    if (depth_ == 1) pending_ = Field::kNone;
    if (depth_ == 0) done_ = true;
  }
  bool startContainer(std::string_view kind) {
    if (depth_ > 0 || kind != "un oggetto") {
      if (auto f = take(kind)) typeFault(*f, kind);
    }
    // Members of a nested container are not fields, whatever their keys.
    pending_ = Field::kNone;
    ++depth_;
    return true;
  }
  bool endContainer() {
    --depth_;
    endValue();
    return true;
  }
  void setInteger(Field f, int64_t v) {
    if (f == Field::kUDPPort) {
      cfg.UDPPort = v;
    } else {
      typeFault(f, "un numero");
    }
  }
  // The parser hands over fractions, exponent forms and integers beyond
  // 64 bits alike as floating point; only the literal tells them apart.
  void numberFault(Field f, std::string_view literal) {
    if (f != Field::kUDPPort) {
      typeFault(f, "un numero");
    } else if (literal.find_first_of(".eE") != std::string_view::npos) {
      typeFault(f, "un numero con decimali o esponente");
    } else {
      noteFault("udp_port: numero fuori dall'intervallo degli interi a 64 bit");
    }
  }
  void typeFault(Field f, std::string_view found) {
    noteFault(std::string(keyOf(f)) + ": atteso " + std::string(expectedKind(f)) + ", trovato " +
              std::string(found));
  }
  void noteFault(std::string s) {
    if (!fault) fault = std::move(s);
  }

  std::string_view text_;
  size_t depth_ = 0;
  bool done_ = false;  // the top-level value is complete
  Field pending_ = Field::kNone;
  std::unordered_set<std::string> seenUnknown_;
};

// What reading config.json gave: its bytes, or why there are none.
struct FileText {
  std::string Text;
  int Errno = 0;          // the failure to open or read, ENOENT for no file
  bool Special = false;   // neither a regular file nor a directory (a FIFO, a device)
  int64_t TooLarge = -1;  // the size of a file over kMaxConfigBytes
};

FileText readConfigFile(const std::string& path) {
  FileText out;
  // O_NONBLOCK and the check for a regular file keep a FIFO or a device at
  // the path from blocking start-up for ever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.Errno = errno;
    return out;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    out.Errno = errno;
  } else if (S_ISDIR(st.st_mode)) {
    out.Errno = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    out.Special = true;
  } else if (st.st_size > kMaxConfigBytes) {
    out.TooLarge = st.st_size;
  }
  // Never more than one byte past the limit, whatever the size claimed.
  char buf[4096];
  while (out.Errno == 0 && !out.Special && out.TooLarge < 0) {
    size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxConfigBytes + 1) - out.Text.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.Errno = errno;
    if (n <= 0) break;
    out.Text.append(buf, static_cast<size_t>(n));
    if (out.Text.size() > static_cast<size_t>(kMaxConfigBytes)) {
      out.TooLarge = std::max<int64_t>(st.st_size, static_cast<int64_t>(out.Text.size()));
    }
  }
  close(fd);
  return out;
}

// Creates the template at `path` with O_EXCL, so nothing that is already
// there (a file, a directory, a dangling link) is ever emptied or followed.
Result<void> createTemplate(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno);
  // The user pastes the key into this file: owner only, whatever the umask.
  int err = fchmod(fd, 0600) == 0 ? 0 : errno;
  std::string text = configTemplate();
  size_t done = 0;
  while (err == 0 && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return errnoError(err);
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

Result<Config> parseConfig(std::string_view text, std::vector<std::string>* warnings) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The parser would take a NUL for the end of the text and accept what
  // comes before it.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return errorf("config.json non valido: byte NUL%s", ConfigHandler::placeOf(text, nul).c_str());
  }
  ConfigHandler handler(text);
  // The parser would skip a second byte order mark by itself; only one is
  // allowed.
  if (text.starts_with("\xEF")) {
    return errorf("config.json non valido: errore di sintassi alla riga 1, colonna 1");
  }
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || handler.fault) {
    return errorf("config.json non valido: %s",
                  handler.fault ? handler.fault->c_str() : "errore di sintassi");
  }
  if (warnings) {
    for (const auto& k : handler.unknownKeys) warnings->push_back(unknownKeyWarning(k));
  }
  Config cfg = std::move(handler.cfg);
  if (cfg.UDPPort == 0) cfg.UDPPort = kDefaultPort;
  if (cfg.UDPBind.empty()) cfg.UDPBind = kDefaultBind;
  return cfg;
}

Result<Config> loadOrCreateConfig(const std::string& path, std::vector<std::string>* warnings) {
  FileText file = readConfigFile(path);
  if (file.TooLarge >= 0) {
    return errorf("config.json non valido: file troppo grande (%lld byte, al massimo %lld)",
                  static_cast<long long>(file.TooLarge), static_cast<long long>(kMaxConfigBytes));
  }
  if (file.Special) {
    return errorf("impossibile leggere %s: non e' un file regolare", path.c_str());
  }
  if (file.Errno != 0 && file.Errno != ENOENT) {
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
  auto cfg = parseConfig(file.Text, warnings);
  if (!cfg) return cfg;
  if (cfg->APIKey.empty() || cfg->APIKey == kAPIKeyPlaceholder) {
    return errorf("imposta api_key in %s (la trovi nella Dashboard del sito)", path.c_str());
  }
  return cfg;
}
