#include "shell/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "shell/errno_error.h"
#include "uplink/json_writer.h"

#ifndef TRAMELLO_DEFAULT_SERVER_URL
#error "TRAMELLO_DEFAULT_SERVER_URL must name the template's server_url"
#endif

namespace {

constexpr int64_t kDefaultPort = 2237;
constexpr const char* kDefaultBind = "127.0.0.1";

enum class Field { kNone, kServerURL, kAPIKey, kUDPPort, kUDPBind, kInsecureTLS, kReportAll };

struct FieldName {
  Field field;
  std::string_view key;
};

constexpr FieldName kFields[] = {
    {Field::kServerURL, "server_url"},     {Field::kAPIKey, "api_key"},
    {Field::kUDPPort, "udp_port"},         {Field::kUDPBind, "udp_bind"},
    {Field::kInsecureTLS, "insecure_tls"}, {Field::kReportAll, "report_all"},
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

std::string_view expectedKind(Field field) {
  switch (field) {
    case Field::kUDPPort:
      return "un numero intero";
    case Field::kInsecureTLS:
    case Field::kReportAll:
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
    if (depth_ == 1) pending_ = lookupField(k);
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
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    fault = format("%s alla riga %zu, colonna %zu",
                   done_ ? "testo dopo l'oggetto JSON" : "errore di sintassi", line,
                   at - lineStart + 1);
    return false;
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
};

Result<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK and the check for a regular file keep a FIFO or a device at
  // the path from blocking start-up for ever; such a path counts as
  // unreadable.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errnoError(errno);
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    close(fd);
    return errnoError(err);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      close(fd);
      return errnoError(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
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

Result<Config> parseConfig(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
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
  Config cfg = std::move(handler.cfg);
  if (cfg.UDPPort == 0) cfg.UDPPort = kDefaultPort;
  if (cfg.UDPBind.empty()) cfg.UDPBind = kDefaultBind;
  return cfg;
}

Result<Config> loadOrCreateConfig(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text) {
    if (auto created = createTemplate(path); !created) {
      return errorf("impossibile creare %s: %s", path.c_str(), created.error().message().c_str());
    }
    return errorf(
        "creato config.json di esempio in:\n  %s\n\nCompila api_key (dalla Dashboard del sito) "
        "e riavvia.\nSuggerimento: scarica il client gia' configurato dalla Dashboard",
        path.c_str());
  }
  auto cfg = parseConfig(*text);
  if (!cfg) return cfg;
  if (cfg->APIKey.empty() || cfg->APIKey == kAPIKeyPlaceholder) {
    return errorf("imposta api_key in %s (la trovi nella Dashboard del sito)", path.c_str());
  }
  return cfg;
}
