// ondivia_local: a stand-in for the web service, for tests and the demo.
//
// Serves HTTPS (or plain HTTP with --plain) on 127.0.0.1 only, with a
// self-signed certificate made at start unless --cert/--key are given.
// Every request, whatever its method and path, is appended to the --log
// file as one JSON line {"method","path","target","headers","body"}, the
// target as the request line gave it, and flushed before it is answered;
// with --show it is also written to standard output in a form meant for
// people. How each path answers is set on the command line; see usage()
// below. Once it listens it prints "listening on URL", which names the
// port it chose for --port 0. Stops at once on SIGTERM or SIGINT.

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

void usage() {
  std::fputs(
      "usage: ondivia_local --port N [options]\n"
      "  --port N                   TCP port on 127.0.0.1; 0 picks a free one\n"
      "  --log FILE                 append one JSON line per request\n"
      "  --show                     print each request readably on stdout\n"
      "  --plain                    plain HTTP instead of HTTPS\n"
      "  --cert FILE --key FILE     PEM certificate and key instead of a fresh one\n"
      "  --answer PATH=STATUS[:BODY]  status and body for PATH\n"
      "  --answer-file PATH=STATUS:FILE  status for PATH, body read from FILE\n"
      "  --answer-first PATH=N:STATUS[:BODY]  the same for the first N requests\n"
      "                             to PATH only; later ones get the usual answer\n"
      "  --body-size PATH=N         answer body of N bytes\n"
      "  --chunked PATH             send the answer body chunked\n"
      "  --delay PATH=MS            wait MS milliseconds before answering\n"
      "  --hang PATH[=N]            read the request and never answer (only the\n"
      "                             first N requests to PATH when N is given)\n"
      "  --reset PATH               read the request and reset the connection\n"
      "  --drip PATH=MS             answer 200 with an endless chunked body, one\n"
      "                             byte every MS milliseconds\n"
      "  --redirect PATH=CODE:LOCATION  answer with a redirect\n"
      "  --redirect-first PATH=N:CODE:LOCATION  the same for the first N requests\n"
      "                             to PATH only; later ones get the usual answer\n"
      "  --also-location PATH=LOCATION  a further Location header after the\n"
      "                             first in PATH's redirect\n"
      "  --cut PATH=N               send only the first N bytes of the answer body\n"
      "                             (its length or chunks announce all of it), then\n"
      "                             close the connection\n"
      "  --echo PATH=HEADER         append the value of the request's HEADER to\n"
      "                             the answer body\n"
      "  --drop-reused PATH         read a request that came on a kept-alive\n"
      "                             connection and reset that connection\n"
      "Paths are matched exactly (\"//api/qso\" is not \"/api/qso\"). Without\n"
      "--answer, /api/ping gives 200 \"ok\", /api/qso and /api/reports give 200\n"
      "{\"status\":\"ok\"}, anything else 404.\n",
      stderr);
}

struct Answer {
  int Status = 200;
  std::string Body;
};

struct Options {
  int Port = -1;  // 0 lets the system choose
  std::string LogPath;
  bool Plain = false;
  bool Show = false;
  std::string CertPath, KeyPath;
  std::map<std::string, Answer> Answers;
  std::map<std::string, std::pair<long long, Answer>> FirstAnswers;  // path -> (N, answer)
  std::map<std::string, size_t> BodySizes;
  std::map<std::string, int> DelaysMs;
  // Body holds the location; FirstRedirects maps a path to (N, redirect).
  std::map<std::string, Answer> Redirects;
  std::map<std::string, std::pair<long long, Answer>> FirstRedirects;
  std::map<std::string, std::string> AlsoLocations;
  std::map<std::string, long long> Hangs;  // path -> how many; -1 for all
  std::map<std::string, int> DripsMs;
  std::map<std::string, size_t> Cuts;
  std::map<std::string, std::string> Echoes;  // path -> header name
  std::set<std::string> Chunked, Resets, DropReused;
};

// Splits "PATH=REST" at the first '='; paths never hold one in our use.
bool splitPathValue(const std::string& arg, std::string& path, std::string& rest) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  path = arg.substr(0, eq);
  rest = arg.substr(eq + 1);
  return true;
}

bool parseInt(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// "STATUS[:REST]" into a status and the text after the colon.
bool parseStatusAndText(const std::string& s, Answer& a) {
  size_t colon = s.find(':');
  long long status = 0;
  if (!parseInt(s.substr(0, colon), status) || status < 100 || status > 999) return false;
  a.Status = static_cast<int>(status);
  a.Body = colon == std::string::npos ? "" : s.substr(colon + 1);
  return true;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (name == "--plain" || name == "--show") {
      (name == "--plain" ? o.Plain : o.Show) = true;
      continue;
    }
    auto v = value();
    if (!v) {
      std::fprintf(stderr, "ondivia_local: %s needs a value\n", name.c_str());
      return std::nullopt;
    }
    std::string path, rest;
    long long n = 0;
    bool ok = true;
    if (name == "--port") {
      ok = parseInt(*v, n) && n >= 0 && n < 65536;
      o.Port = static_cast<int>(n);
    } else if (name == "--log") {
      o.LogPath = *v;
    } else if (name == "--cert") {
      o.CertPath = *v;
    } else if (name == "--key") {
      o.KeyPath = *v;
    } else if (name == "--answer") {
      ok = splitPathValue(*v, path, rest) && parseStatusAndText(rest, o.Answers[path]);
    } else if (name == "--answer-file") {
      // For bodies a command line cannot carry, such as a NUL byte.
      ok = splitPathValue(*v, path, rest) && parseStatusAndText(rest, o.Answers[path]);
      if (ok) {
        std::ifstream in(o.Answers[path].Body, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        ok = in.is_open();
        o.Answers[path].Body = body.str();
      }
    } else if (name == "--answer-first") {
      size_t colon = std::string::npos;
      ok = splitPathValue(*v, path, rest) && (colon = rest.find(':')) != std::string::npos &&
           parseInt(rest.substr(0, colon), n) && n >= 0 &&
           parseStatusAndText(rest.substr(colon + 1), o.FirstAnswers[path].second);
      o.FirstAnswers[path].first = n;
    } else if (name == "--body-size") {
      ok = splitPathValue(*v, path, rest) && parseInt(rest, n) && n >= 0;
      o.BodySizes[path] = static_cast<size_t>(n);
    } else if (name == "--delay") {
      ok = splitPathValue(*v, path, rest) && parseInt(rest, n) && n >= 0;
      o.DelaysMs[path] = static_cast<int>(n);
    } else if (name == "--redirect") {
      ok = splitPathValue(*v, path, rest) && parseStatusAndText(rest, o.Redirects[path]);
    } else if (name == "--redirect-first") {
      size_t colon = std::string::npos;
      ok = splitPathValue(*v, path, rest) && (colon = rest.find(':')) != std::string::npos &&
           parseInt(rest.substr(0, colon), n) && n >= 0 &&
           parseStatusAndText(rest.substr(colon + 1), o.FirstRedirects[path].second);
      o.FirstRedirects[path].first = n;
    } else if (name == "--also-location") {
      ok = splitPathValue(*v, path, rest);
      o.AlsoLocations[path] = rest;
    } else if (name == "--hang") {
      n = -1;
      if (!splitPathValue(*v, path, rest)) {
        path = *v;
      } else {
        ok = parseInt(rest, n) && n >= 0;
      }
      o.Hangs[path] = n;
    } else if (name == "--drip") {
      ok = splitPathValue(*v, path, rest) && parseInt(rest, n) && n > 0;
      o.DripsMs[path] = static_cast<int>(n);
    } else if (name == "--cut") {
      ok = splitPathValue(*v, path, rest) && parseInt(rest, n) && n >= 0;
      o.Cuts[path] = static_cast<size_t>(n);
    } else if (name == "--echo") {
      ok = splitPathValue(*v, path, rest) && !rest.empty();
      o.Echoes[path] = rest;
    } else if (name == "--drop-reused") {
      o.DropReused.insert(*v);
    } else if (name == "--reset") {
      o.Resets.insert(*v);
    } else if (name == "--chunked") {
      o.Chunked.insert(*v);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "ondivia_local: bad option %s %s\n", name.c_str(), v->c_str());
      return std::nullopt;
    }
  }
  if (o.Port < 0 || o.CertPath.empty() != o.KeyPath.empty()) return std::nullopt;
  return o;
}

// A self-signed EC P-256 certificate for 127.0.0.1, ::1 and localhost,
// valid from an hour ago for a year.
bool makeCertificate(X509*& cert, EVP_PKEY*& key) {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (!key || !cert) return false;
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  uint64_t s = 0;
  for (unsigned char b : serial) s = (s << 8) | b;
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), s >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  if (!san || !X509_add_ext(cert, san, -1)) return false;
  X509_EXTENSION_free(san);
  return X509_sign(cert, key, EVP_sha256()) > 0;
}

// A JSON value for people: objects one key a line, arrays of objects one
// compact object a line, everything else compact. Keys keep the order in
// which they were sent.
void appendReadable(const nlohmann::ordered_json& j, int indent, std::string& out) {
  const std::string pad(indent + 2, ' ');
  auto dump = [](const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  bool listOfObjects = j.is_array() && !j.empty() &&
                       std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_object(); });
  if (j.is_object() && !j.empty()) {
    out += "{\n";
    size_t i = 0;
    for (const auto& [k, v] : j.items()) {
      out += pad + dump(k) + ": ";
      appendReadable(v, indent + 2, out);
      out += ++i < j.size() ? ",\n" : "\n";
    }
    out += std::string(indent, ' ') + "}";
  } else if (listOfObjects) {
    out += "[\n";
    for (size_t i = 0; i < j.size(); ++i) {
      out += pad + dump(j[i]) + (i + 1 < j.size() ? ",\n" : "\n");
    }
    out += std::string(indent, ' ') + "]";
  } else {
    out += dump(j);
  }
}

// "POST /api/reports" and the body below it, readable when it is JSON.
std::string readableRequest(const std::string& method, const std::string& path,
                            const std::string& body) {
  std::string out = method + " " + path + "\n";
  if (body.empty()) return out;
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    out += body;
  } else {
    appendReadable(j, 0, out);
  }
  return out + "\n";
}

class Service {
 public:
  explicit Service(Options o) : opts_(std::move(o)) {
    if (!opts_.LogPath.empty()) log_ = std::fopen(opts_.LogPath.c_str(), "a");
  }
  bool logOpen() const { return opts_.LogPath.empty() || log_; }

  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    const std::string& path = req.path;
    bool reused = !connectionIsNew(req);
    if (shouldHang(path)) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
    if (opts_.Resets.count(path) || (reused && opts_.DropReused.count(path))) {
      resetConnection(req);
      return;
    }
    if (auto d = opts_.DripsMs.find(path); d != opts_.DripsMs.end()) {
      drip(res, d->second);
      return;
    }
    if (auto d = opts_.DelaysMs.find(path); d != opts_.DelaysMs.end()) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(d->second), [&] { return stopping_; });
    }
    if (auto r = redirectFor(path)) {
      res.status = r->Status;
      res.set_header("Location", r->Body);
      if (auto a = opts_.AlsoLocations.find(path); a != opts_.AlsoLocations.end()) {
        res.set_header("Location", a->second);
      }
      res.set_content("redirect", "text/plain");
      return;
    }
    Answer a = answerFor(path);
    if (auto n = opts_.BodySizes.find(path); n != opts_.BodySizes.end()) {
      a.Body = patternBody(n->second);
    }
    if (auto e = opts_.Echoes.find(path); e != opts_.Echoes.end()) {
      a.Body += req.get_header_value(e->second.c_str());
    }
    res.status = a.Status;
    const char* type = !a.Body.empty() && a.Body[0] == '{' ? "application/json" : "text/plain";
    auto cut = opts_.Cuts.find(path);
    if (!opts_.Chunked.count(path) && cut == opts_.Cuts.end()) {
      res.set_content(a.Body, type);
      return;
    }
    // Past `end` the provider fails, and the server closes the connection
    // with the body short of what it announced.
    size_t end = cut == opts_.Cuts.end() ? a.Body.size() : std::min(cut->second, a.Body.size());
    auto body = std::make_shared<std::string>(std::move(a.Body));
    if (!opts_.Chunked.count(path)) {
      res.set_content_provider(body->size(), type,
                               [body, end](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= end) return false;
                                 return sink.write(body->data() + offset, end - offset);
                               });
      return;
    }
    res.set_chunked_content_provider(type, [body, end](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      if (offset >= end) return false;
      size_t n = std::min<size_t>(1000, end - offset);
      return sink.write(body->data() + offset, n);
    });
  }

  // Releases every waiting handler and ends the process. The log lock is
  // taken first so that no line is cut in half.
  [[noreturn]] void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::lock_guard lock(logMu_);
    if (log_) std::fflush(log_);
    std::_Exit(0);
  }

 private:
  Answer answerFor(const std::string& path) {
    if (auto f = opts_.FirstAnswers.find(path); f != opts_.FirstAnswers.end()) {
      std::lock_guard lock(mu_);
      if (answered_[path]++ < f->second.first) return f->second.second;
    }
    if (auto a = opts_.Answers.find(path); a != opts_.Answers.end()) return a->second;
    if (path == "/api/ping") return {200, "ok"};
    if (path == "/api/qso" || path == "/api/reports") return {200, R"({"status":"ok"})"};
    return {404, "not found"};
  }

  // The redirect for `path`, if it has one; Body holds the location.
  std::optional<Answer> redirectFor(const std::string& path) {
    if (auto f = opts_.FirstRedirects.find(path); f != opts_.FirstRedirects.end()) {
      std::lock_guard lock(mu_);
      if (redirected_[path]++ < f->second.first) return f->second.second;
    }
    if (auto r = opts_.Redirects.find(path); r != opts_.Redirects.end()) return r->second;
    return std::nullopt;
  }

  // Letters a..z repeated, so a cut at any length is visible.
  static std::string patternBody(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  void record(const httplib::Request& req) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : req.headers) {
      // httplib adds the peer's and its own address as pseudo-headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      headers[k] = v;
    }
    const std::string path = req.target.substr(0, req.target.find('?'));
    nlohmann::json line = {{"method", req.method},
                           {"path", path},
                           {"target", req.target},
                           {"headers", headers},
                           {"body", req.body}};
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    std::string shown;
    if (opts_.Show) shown = readableRequest(req.method, path, req.body);
    std::lock_guard lock(logMu_);
    if (!shown.empty()) {
      // Flushed at once: stop() ends the process without flushing stdio.
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fflush(stdout);
    }
    if (!log_) return;
    std::fwrite(text.data(), 1, text.size(), log_);
    std::fflush(log_);
  }

  // False for a request on a connection that carried one before. Told by
  // the client's port, which stays the same for the life of a connection
  // and is not given out again soon after.
  bool connectionIsNew(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    return seenPorts_.insert(req.remote_port).second;
  }

  // True for a request to a --hang path while its count lasts.
  bool shouldHang(const std::string& path) {
    auto h = opts_.Hangs.find(path);
    if (h == opts_.Hangs.end()) return false;
    if (h->second < 0) return true;
    std::lock_guard lock(mu_);
    return hung_[path]++ < h->second;
  }

  // The socket of this request, found among the process's descriptors by
  // its two ends, since the server does not hand it to handlers.
  static int socketOf(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == dirfd(dir)) continue;
      sockaddr_in local{}, peer{};
      socklen_t localLen = sizeof local, peerLen = sizeof peer;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
          local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        continue;
      }
      if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
        found = fd;
        break;
      }
    }
    closedir(dir);
    return found;
  }

  // Drops the connection with a TCP reset and no answer. The descriptor
  // stays owned by the server, so a fresh unconnected socket takes its
  // number: the connection's last reference goes, with a zero linger
  // time, which sends the reset; the server's answer then fails on the
  // stand-in and the server closes that.
  static void resetConnection(const httplib::Request& req) {
    int fd = socketOf(req);
    if (fd < 0) return;
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    int standIn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (standIn < 0) return;
    dup2(standIn, fd);
    close(standIn);
  }

  // 200 and a body that never ends, one letter at a time, until the
  // client goes away.
  void drip(httplib::Response& res, int everyMs) {
    res.status = 200;
    res.set_chunked_content_provider(
        "text/plain", [this, everyMs](size_t offset, httplib::DataSink& sink) {
          {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(everyMs), [&] { return stopping_; });
          }
          char letter = static_cast<char>('a' + offset % 26);
          return sink.write(&letter, 1);
        });
  }

  const Options opts_;
  std::mutex logMu_;
  FILE* log_ = nullptr;  // guarded by logMu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                        // guarded by mu_
  std::map<std::string, long long> hung_;        // guarded by mu_: requests held so far
  std::set<int> seenPorts_;                      // guarded by mu_: client ports of past requests
  std::map<std::string, long long> answered_;    // guarded by mu_: for --answer-first
  std::map<std::string, long long> redirected_;  // guarded by mu_: for --redirect-first
};

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseOptions(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  // A client that hangs up early must not end the service.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so only the watcher below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<httplib::Server> server;
  if (opts->Plain) {
    server = std::make_unique<httplib::Server>();
  } else if (!opts->CertPath.empty()) {
    server = std::make_unique<httplib::SSLServer>(opts->CertPath.c_str(), opts->KeyPath.c_str());
  } else {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!makeCertificate(cert, key)) {
      std::fputs("ondivia_local: cannot make a certificate\n", stderr);
      return 1;
    }
    server = std::make_unique<httplib::SSLServer>(cert, key);
  }
  if (!server->is_valid()) {
    std::fputs("ondivia_local: cannot set up TLS\n", stderr);
    return 1;
  }
  int port = opts->Port;
  bool plain = opts->Plain;
  Service service(std::move(*opts));
  if (!service.logOpen()) {
    std::fputs("ondivia_local: cannot open the log\n", stderr);
    return 1;
  }

  auto handler = [&service](const httplib::Request& req, httplib::Response& res) {
    service.handle(req, res);
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  server->set_tcp_nodelay(true);
  // Long-lived connections, so that clients can measure a warm request.
  server->set_keep_alive_max_count(100000);
  server->set_keep_alive_timeout(60);
  // Hanging handlers and idle connections each hold a worker.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };

  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fputs("ondivia_local: cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "ondivia_local: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::thread([&service, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    service.stop();
  }).detach();
  std::printf("listening on %s://127.0.0.1:%d\n", plain ? "http" : "https", port);
  std::fflush(stdout);
  server->listen_after_bind();
  return 0;
}
