#include "uplink/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/clock.h"
#include "support/local_service.h"
#include "support/process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kKey[] = "k3y-Secret";

// Letters a..z repeated, as the local service sends for --body-size.
std::string pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The request views `url`, which must outlive it.
HttpRequest get(const std::string& url, size_t limit = 1024) {
  HttpRequest r;
  r.Method = "GET";
  r.URL = url;
  r.APIKey = kKey;
  r.ReadLimit = limit;
  return r;
}

HttpRequest post(const std::string& url, std::string_view body) {
  HttpRequest r;
  r.Method = "POST";
  r.URL = url;
  r.APIKey = kKey;
  r.HasBody = true;
  r.Body = body;
  r.ReadLimit = 4096;
  return r;
}

// A plain-HTTP peer on loopback for one connection: it reads the request
// head and then either answers with the bytes it was given and closes, or
// hangs up with the rest of the request unread.
class RawPeer {
 public:
  enum Mode { Answer, HangUp };
  explicit RawPeer(Mode mode)
      : RawPeer(mode, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") {}
  explicit RawPeer(std::string answer) : RawPeer(Answer, std::move(answer)) {}
  ~RawPeer() {
    shutdown(listenFd_, SHUT_RDWR);  // wakes a pending accept
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
  }
  std::string url() const { return format("http://127.0.0.1:%d", port_); }
  // What arrived up to the end of the request head; waits for the peer to
  // finish, so call it after the request.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  RawPeer(Mode mode, std::string answer) : answer_(std::move(answer)) {
    listenFd_ = bindLoopbackSocket(SOCK_STREAM, &port_);
    listen(listenFd_, 1);
    thread_ = std::thread([this, mode] { serve(mode); });
  }

  void serve(Mode mode) {
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    while (received_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    if (mode == Answer) {
      [[maybe_unused]] auto n = write(fd, answer_.data(), answer_.size());
    } else {
      // FIN first puts the client in CLOSE_WAIT; closing with the body
      // unread then sends RST, which the client's next send sees as EPIPE,
      // the error that raises SIGPIPE unless the send asks otherwise.
      shutdown(fd, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
  }

  const std::string answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string received_;  // written by the peer thread, read after joining it
  std::thread thread_;
};

TEST(HttpClientTest, RedirectsKeepOrDropTheBody) {
  struct Case {
    const char* Code;
    const char* Method;  // of the request that follows
    const char* Body;
  };
  const Case cases[] = {
      {"301", "GET", ""},    {"302", "GET", ""},    {"303", "GET", ""},
      {"307", "POST", "{}"}, {"308", "POST", "{}"},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) {
    args.push_back("--redirect");
    args.push_back(std::string("/r") + c.Code + "=" + c.Code + ":/api/qso");
  }
  LocalService svc(args);
  HttpClient client(true);
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    auto r = client.send(post(svc.url() + "/r" + c.Code, "{}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), seen + 2);
    const auto& next = reqs[seen + 1];
    seen = reqs.size();
    EXPECT_EQ(next.Path, "/api/qso");
    EXPECT_EQ(next.Method, c.Method);
    EXPECT_EQ(next.Body, c.Body);
    EXPECT_EQ(next.Headers.at("X-Api-Key"), kKey);
  }
}

// /h0 -> /h1 -> ... -> /h10 -> /api/ping: ten redirects from /h1, eleven
// from /h0.
TEST(HttpClientTest, AtMostTenRedirectsAreFollowed) {
  std::vector<std::string> args;
  for (int i = 0; i <= 10; ++i) {
    args.push_back("--redirect");
    args.push_back(format("/h%d=302:", i) + (i == 10 ? "/api/ping" : format("/h%d", i + 1)));
  }
  LocalService svc(args);
  HttpClient client(true);

  auto ten = client.send(get(svc.url() + "/h1"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->Status, 200);
  EXPECT_EQ(ten->Body, "ok");
  EXPECT_FALSE(ten.tooManyRedirects());
  EXPECT_EQ(svc.requests().size(), 11u);

  auto eleven = client.send(get(svc.url() + "/h0"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "richiesta fallita: troppi rinvii (più di 10)");
  EXPECT_TRUE(eleven.tooManyRedirects());
  EXPECT_TRUE(eleven.built());
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 11u + 11u);
  EXPECT_EQ(reqs.back().Path, "/h10");
}

// The key went out over TLS once; it must not follow a redirect to plain
// HTTP, nor may any redirect leave http and https.
TEST(HttpClientTest, RedirectsLeavingHttpsFail) {
  LocalService plain({"--plain"});
  LocalService svc({"--redirect", "/clear=302:" + plain.url() + "/api/qso", "--redirect",
                    "/file=302:file:///etc/passwd", "--redirect", "/ftp=307:ftp://127.0.0.1/x"});
  HttpClient client(true);
  for (const char* path : {"/clear", "/file", "/ftp"}) {
    SCOPED_TRACE(path);
    auto r = client.send(post(svc.url() + path, "{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(kKey), std::string::npos);
    EXPECT_FALSE(r.tooManyRedirects());  // refused, not a loop
  }
  EXPECT_EQ(svc.requests().size(), 3u);
  EXPECT_EQ(plain.requests().size(), 0u);

  // Plain HTTP may still redirect to plain HTTP.
  LocalService plain2({"--plain", "--redirect", "/r=302:" + plain.url() + "/api/ping"});
  auto r = client.send(get(plain2.url() + "/r"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "ok");
}

TEST(HttpClientTest, RequestsThatCannotBeBuiltSendNothing) {
  LocalService svc;
  HttpClient client(true);
  struct Case {
    std::string URL, Key, Error;
  };
  const std::string port = std::to_string(svc.port());
  const std::string bad = "richiesta non inviata: la chiave API contiene caratteri di controllo";
  const std::string badURL = "URL non valido: contiene caratteri di controllo";
  const Case cases[] = {
      {"file:///etc/passwd", kKey, "URL non valido: schema file non ammesso (solo http e https)"},
      {"ftp://127.0.0.1:" + port + "/api/ping", kKey,
       "URL non valido: schema ftp non ammesso (solo http e https)"},
      {"127.0.0.1:" + port + "/api/ping", kKey, "URL non valido: Unsupported URL scheme"},
      {"", kKey, "URL non valido: Bad scheme"},
      // A blank is escaped only in the path; in the host or the query it
      // leaves no URL.
      {"https://127.0.0.1 x:" + port + "/api/ping", kKey, "URL non valido: Bad hostname"},
      {svc.url() + "/api/ping?a b", kKey, "URL non valido: Bad query"},
      // A control byte makes the URL invalid; a NUL must not end it early.
      {svc.url() + std::string("\0/x", 3) + "/api/ping", kKey, badURL},
      {svc.url() + "/api/ping\x01", kKey, badURL},
      {svc.url() + "/a\tb/api/ping", kKey, badURL},
      {svc.url() + "/api/ping\x7f", kKey, badURL},
      {svc.url() + "/api/ping", "k3y\r\nX-Injected: 1", bad},
      {svc.url() + "/api/ping", "k3y\n", bad},
      {svc.url() + "/api/ping", std::string("k3y\0x", 5), bad},
      {svc.url() + "/api/ping", "k3y\x01", bad},
      {svc.url() + "/api/ping", "\tk3y", bad},
      {svc.url() + "/api/ping", "k3y\x7f", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL + " " + c.Key);
    HttpRequest req = get(c.URL);
    req.APIKey = c.Key;
    auto r = client.send(req);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.built());
    EXPECT_EQ(r.error().message(), c.Error);
  }
  // The service was up all along: the only request it saw is this one.
  ASSERT_TRUE(client.send(get(svc.url() + "/api/ping")));
  EXPECT_EQ(svc.requests().size(), 1u);
}

// The local service's parser drops empty header values, so this one looks
// at the bytes on the wire.
TEST(HttpClientTest, BlankKeyIsStillSent) {
  HttpClient client(false);
  for (const char* key : {"", "   "}) {
    SCOPED_TRACE(std::string("[") + key + "]");
    RawPeer peer(RawPeer::Answer);
    std::string url = peer.url() + "/api/ping";
    HttpRequest req = get(url);
    req.APIKey = key;
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(peer.received().find("\r\nX-Api-Key:\r\n"), std::string::npos) << peer.received();
  }
}

// The body is cut at the read limit whether the service sends a length or
// chunks; a limit of 0 reads nothing and still gives the status.
TEST(HttpClientTest, BodyIsCutAtTheReadLimit) {
  LocalService svc({"--answer", "/fixed=202", "--body-size", "/fixed=100000", "--answer",
                    "/chunked=200", "--body-size", "/chunked=100000", "--chunked", "/chunked",
                    "--answer", "/empty=204:"});
  HttpClient client(true);
  struct Case {
    const char* Path;
    size_t Limit;
    long Status;
    size_t Length;
  };
  const Case cases[] = {
      {"/fixed", 4096, 202, 4096},   {"/fixed", 0, 202, 0},    {"/fixed", 200000, 202, 100000},
      {"/chunked", 4096, 200, 4096}, {"/chunked", 0, 200, 0},  {"/chunked", 1, 200, 1},
      {"/empty", 0, 204, 0},         {"/empty", 1024, 204, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + std::to_string(c.Limit));
    auto r = client.send(get(svc.url() + c.Path, c.Limit));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, pattern(c.Length));
  }
}

TEST(HttpClientTest, CertificateIsCheckedUnlessInsecure) {
  LocalService svc;
  HttpClient insecure(true);
  auto ok = insecure.send(get(svc.url() + "/api/ping"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Body, "ok");

  HttpClient checked(false);
  auto r = checked.send(get(svc.url() + "/api/ping"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("richiesta fallita: SSL peer certificate", 0), 0u)
      << r.error().message();
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(HttpClientTest, ProxyVariablesAreIgnored) {
  LocalService svc;
  const std::string dead = "http://127.0.0.1:" + std::to_string(freeTcpPort());
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) setenv(n, dead.c_str(), 1);
  HttpClient client(true);
  auto https = client.send(get(svc.url() + "/api/ping"));
  LocalService plain({"--plain"});
  auto http = client.send(get(plain.url() + "/api/ping"));
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(https) << https.error().message();
  ASSERT_TRUE(http) << http.error().message();
  EXPECT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(plain.requests().size(), 1u);
}

TEST(HttpClientTest, ServiceThatNeverAnswersFailsAfterTheLimit) {
  LocalService svc({"--hang", "/api/qso"});
  HttpClient client(true, milliseconds(300));
  auto start = MonoClock::now();
  auto r = client.send(post(svc.url() + "/api/qso", "{}"));
  ASSERT_FALSE(r);
  // libcurl's clock may end the wait a fraction of a millisecond early.
  EXPECT_GE(MonoClock::now() - start, milliseconds(290));
  EXPECT_EQ(r.error().message().rfind("richiesta fallita: Timeout was reached", 0), 0u)
      << r.error().message();
  // The client is fine for the next request. The same 300 ms bound that
  // request too, connection and handshake included, which a loaded machine
  // running the sanitizers may not always meet: a few tries are allowed,
  // and a client left broken by the time-out fails them all.
  auto next = client.send(get(svc.url() + "/api/ping"));
  for (int i = 0; i < 4 && !next; ++i) next = client.send(get(svc.url() + "/api/ping"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Body, "ok");
}

// The one test that waits the program's real limit.
TEST(HttpClientTest, DefaultLimitIsFifteenSeconds) {
  LocalService svc({"--hang", "/api/qso"});
  HttpClient client(true);
  auto start = MonoClock::now();
  auto r = client.send(post(svc.url() + "/api/qso", "{}"));
  auto took = MonoClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, milliseconds(14990));
  EXPECT_LT(took, seconds(30));
}

// A contact upload must not wait for a slow report upload in flight.
TEST(HttpClientTest, TwoRequestsInFlightAtOnce) {
  LocalService svc({"--delay", "/api/reports=2000"});
  HttpClient client(true);
  ASSERT_TRUE(client.send(get(svc.url() + "/api/ping")));  // a warm handle to contend for
  std::atomic<bool> slowDone = false;
  auto slow = std::async(std::launch::async, [&] {
    auto r = client.send(post(svc.url() + "/api/reports", "[]"));
    slowDone = true;
    return r;
  });
  ASSERT_TRUE(svc.waitForRequests(2, seconds(5)));
  for (int i = 0; i < 5; ++i) {
    auto r = client.send(post(svc.url() + "/api/qso", "{}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
  }
  EXPECT_FALSE(slowDone);
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
}

// A peer that hangs up while a large body is going out gives
// an error, not SIGPIPE.
TEST(HttpClientTest, PeerHangingUpDuringUploadIsAnErrorNotSIGPIPE) {
  RawPeer peer(RawPeer::HangUp);
  std::string body(16 << 20, 'x');
  HttpClient client(false);
  std::string url = peer.url() + "/api/qso";
  EXPECT_FALSE(client.send(post(url, body)));
}

// The five redirect codes are followed; any other 3xx, with a Location or
// not, is the answer, as is one of the five without a Location.
TEST(HttpClientTest, OtherRedirectionCodesAreTheAnswer) {
  const long codes[] = {300, 304, 305, 306, 399};
  std::vector<std::string> args = {"--answer", "/nowhere=302:stay"};
  for (long code : codes) {
    args.push_back("--redirect");
    args.push_back(format("/r%ld=%ld:/api/qso", code, code));
  }
  LocalService svc(args);
  HttpClient client(true);
  size_t seen = 0;
  for (long code : codes) {
    SCOPED_TRACE(code);
    auto r = client.send(post(svc.url() + format("/r%ld", code), "{}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, code);
    EXPECT_EQ(r->Body, code == 304 ? "" : "redirect");  // a 304 has no body
    EXPECT_EQ(svc.requests().size(), ++seen);
  }
  auto r = client.send(post(svc.url() + "/nowhere", "{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Body, "stay");
  EXPECT_EQ(svc.requests().size(), ++seen);
}

// A Location is read relative to the URL it answered, and a GET made from
// a POST carries no body, but the first request's headers.
TEST(HttpClientTest, RedirectTargetIsResolvedAgainstTheRequest) {
  LocalService svc({"--redirect", "/api/x/r=303:../ping"});
  HttpClient client(true);
  auto r = client.send(post(svc.url() + "/api/x/r", "{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "ok");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Method, "GET");
  EXPECT_EQ(reqs[1].Path, "/api/ping");
  EXPECT_EQ(reqs[1].Headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[1].Headers.count("Content-Length"), 0u);
  EXPECT_EQ(reqs[1].Headers.at("X-Api-Key"), kKey);
}

// The URL goes as given but for the escapes that the client adds, in upper
// case, to a blank or a byte above 0x7f of its path: escapes present stay
// as they are, the query goes as written, and the fragment stays home.
TEST(HttpClientTest, URLGoesAsGivenButForTheClientsEscapes) {
  LocalService svc;
  HttpClient client(true);
  struct Case {
    const char* Path;
    const char* Target;
  };
  const Case cases[] = {
      {"/my dir/api/ping", "/my%20dir/api/ping"},
      {"/\xc3\xa9/api/ping", "/%C3%A9/api/ping"},
      {"/%c3%a9/api/ping", "/%c3%a9/api/ping"},
      {"/x/../api/ping", "/x/../api/ping"},
      {"/api/ping?a=%41+b&c=\xc3\xa9", "/api/ping?a=%41+b&c=\xc3\xa9"},
      {"/api/ping#a", "/api/ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string url = svc.url() + c.Path;
    auto r = client.send(get(url));
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = svc.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().Target, c.Target);
  }
}

// Every Location is read against the URL of the request that got it by
// RFC 3986: first the examples of its sections 5.4.1 and 5.4.2, against
// https://127.0.0.1:PORT/api/qso instead of http://a/b/c/d;p?q, then what
// they leave out. Each row has a service of its own, which redirects only
// the first request, so that a Location back to /api/qso ends there. Every
// hop carries the first request's headers; after a 303 the GET has no
// body nor length, after a 307 the POST has the same body.
TEST(HttpClientTest, LocationsAreReadByRFC3986) {
  struct Case {
    std::string Location;
    std::string Target;      // of the request that follows; "" when none does
    std::string Error = "";  // the failure when the Location is refused
    int Code = 303;
    std::string Second = "";  // a second Location header
  };
  const std::string bad = "richiesta fallita: rinvio a un URL non valido (";
  const std::string noHost = bad + "host assente o ambiguo)";
  const std::string slashes = bad + "Unsupported number of slashes following scheme)";
  // PORT stands for the service's port.
  const Case cases[] = {
      // 5.4.1
      {"g:h", "", slashes},
      {"g", "/api/g"},
      {"./g", "/api/g"},
      {"g/", "/api/g/"},
      {"/g", "/g"},
      // "//g" names another host, which loopback cannot offer: this one
      // names the service's own, and replaces the authority all the same.
      {"//127.0.0.1:PORT/g", "/g"},
      {"?y", "/api/qso?y"},
      {"g?y", "/api/g?y"},
      {"#s", "/api/qso"},
      {"g#s", "/api/g"},
      {"g?y#s", "/api/g?y"},
      {";x", "/api/;x"},
      {"g;x", "/api/g;x"},
      {"g;x?y#s", "/api/g;x?y"},
      {"", ""},
      {".", "/api/"},
      {"./", "/api/"},
      {"..", "/"},
      {"../", "/"},
      {"../g", "/g"},
      {"../..", "/"},
      {"../../", "/"},
      {"../../g", "/g"},
      // 5.4.2
      {"../../../g", "/g"},
      {"../../../../g", "/g"},
      {"/./g", "/g"},
      {"/../g", "/g"},
      {"g.", "/api/g."},
      {".g", "/api/.g"},
      {"g..", "/api/g.."},
      {"..g", "/api/..g"},
      {"./../g", "/g"},
      {"./g/.", "/api/g/"},
      {"g/./h", "/api/g/h"},
      {"g/../h", "/api/h"},
      {"g;x=1/./y", "/api/g;x=1/y"},
      {"g;x=1/../y", "/api/y"},
      {"g?y/./x", "/api/g?y/./x"},
      {"g?y/../x", "/api/g?y/../x"},
      {"g#s/./x", "/api/g"},
      {"g#s/../x", "/api/g"},
      {"http:g", "", slashes},
      // What the examples leave out.
      {"#frag", "/api/qso"},
      {"#", "/api/qso"},
      {"   ", ""},
      {"?q", "/api/qso?q"},
      {"a b", "/api/a%20b"},
      {"\xc3\xa9", "/api/%C3%A9"},
      {"%c3%a9", "/api/%c3%a9"},
      {"/x?a b\xc3\xa9", "/x?a%20b%C3%A9"},
      {"first", "/api/first", "", 303, "second"},
      {"", "", "", 303, "second"},
      // RFC 3986 reads no host here, where a lenient parser reads 127.0.0.1.
      {"https:/127.0.0.1:PORT/g", "", noHost},
      {"https:///127.0.0.1:PORT/g", "", noHost},
      {"//127.0.0.1 x:PORT/g", "", bad + "Bad hostname)"},
      // 307 and 308 keep the method, the body and every header.
      {"g", "/api/g", "", 307},
      {"#frag", "/api/qso", "", 308},
  };
  HttpClient client(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(format("%d [%s] [%s]", c.Code, c.Location.c_str(), c.Second.c_str()));
    const bool ownPort = c.Location.find("PORT") != std::string::npos;
    const int port = ownPort ? freeTcpPort() : 0;
    auto withPort = [&](std::string s) {
      if (size_t at = s.find("PORT"); at != std::string::npos) {
        s.replace(at, 4, std::to_string(port));
      }
      return s;
    };
    std::vector<std::string> args = {"--redirect-first",
                                     format("/api/qso=1:%d:", c.Code) + withPort(c.Location)};
    if (!c.Second.empty()) {
      args.push_back("--also-location");
      args.push_back("/api/qso=" + c.Second);
    }
    auto svc =
        ownPort ? std::make_unique<LocalService>(args, port) : std::make_unique<LocalService>(args);
    auto r = client.send(post(svc->url() + "/api/qso", "{}"));
    auto reqs = svc->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Target, "/api/qso");
    if (!c.Error.empty()) {
      ASSERT_FALSE(r) << r->Status;
      EXPECT_EQ(r.error().message(), c.Error);
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (c.Target.empty()) {
      EXPECT_EQ(r->Status, c.Code);
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    ASSERT_EQ(reqs.size(), 2u);
    auto& next = reqs[1];
    const bool post = c.Code == 307 || c.Code == 308;
    EXPECT_EQ(next.Method + " " + next.Target, (post ? "POST " : "GET ") + c.Target);
    EXPECT_EQ(next.Headers["X-Api-Key"], kKey);
    EXPECT_EQ(next.Headers["Content-Type"], "application/json");
    EXPECT_EQ(next.Headers["Content-Length"], post ? "2" : "");
    EXPECT_EQ(next.Body, post ? "{}" : "");
  }
}

// Two hops of 1.2 s each do not fit in a limit of 2 s: the limit covers
// the chain, not each hop.
TEST(HttpClientTest, RedirectsShareTheTimeLimit) {
  LocalService svc({"--delay", "/h1=1200", "--redirect", "/h1=307:/h2", "--delay", "/h2=1200",
                    "--redirect", "/h2=307:/api/qso"});
  HttpClient client(true, seconds(2));
  auto r = client.send(post(svc.url() + "/h1", "{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.built());
  EXPECT_EQ(r.error().message().rfind("richiesta fallita: Timeout was reached", 0), 0u)
      << r.error().message();
  EXPECT_EQ(svc.requests().size(), 2u);
}

// Once the final answer's status line is in, a connection that breaks off
// or the time limit still leaves that answer, with what came of its body.
// Before that line, and while an answer is only interim or a redirect
// whose Location may still come, it is a transport failure.
TEST(HttpClientTest, FailureAfterTheStatusLineKeepsTheAnswer) {
  LocalService svc({
      // clang-format off
      "--answer", "/fixed=200", "--body-size", "/fixed=100", "--cut", "/fixed=30",
      "--answer", "/none=200:never sent", "--cut", "/none=0",
      "--answer", "/chunked=200", "--body-size", "/chunked=3000", "--chunked", "/chunked",
      "--cut", "/chunked=1500",
      "--answer", "/refused=401", "--body-size", "/refused=100", "--cut", "/refused=10",
      "--redirect", "/moved=307:/fixed",
      "--drip", "/drip=20",
      // clang-format on
  });
  HttpClient client(true);
  struct Case {
    const char* Path;
    long Status;
    size_t Length;
  };
  const Case cases[] = {
      {"/fixed", 200, 30},   {"/none", 200, 0},   {"/chunked", 200, 1500},
      {"/refused", 401, 10}, {"/moved", 200, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto r = client.send(post(svc.url() + c.Path, "{}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, pattern(c.Length));
  }
  // An answer still dripping in when the time is up.
  HttpClient shortLimit(true, seconds(2));
  auto drip = shortLimit.send(post(svc.url() + "/drip", "{}"));
  ASSERT_TRUE(drip) << drip.error().message();
  EXPECT_EQ(drip->Status, 200);
  EXPECT_FALSE(drip->Body.empty());
  EXPECT_EQ(drip->Body, pattern(drip->Body.size()));

  struct Raw {
    std::string Answer;
    long Status;  // 0: a transport failure
    std::string Body;
  };
  const Raw raws[] = {
      {"HTTP/1.1 200 OK\r\n", 200, ""},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc", 503, "abc"},
      {"HTTP/1.1 302 Found\r\n\r\n", 302, ""},
      {"", 0, ""},
      {"HTTP/1.1 100 Continue\r\n\r\n", 0, ""},
      {"HTTP/1.1 302 Found\r\n", 0, ""},
      {"HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\n", 0, ""},
  };
  for (const auto& c : raws) {
    SCOPED_TRACE(c.Answer);
    RawPeer peer(c.Answer);
    auto r = client.send(post(peer.url() + "/api/qso", "{}"));
    if (c.Status == 0) {
      ASSERT_FALSE(r) << r->Status;
      EXPECT_TRUE(r.built());
      EXPECT_EQ(r.error().message().rfind("richiesta fallita: ", 0), 0u) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, c.Body);
  }
}

// A kept-alive connection that dies after the request went out must not
// make a POST arrive twice: the service drops any request that comes on a
// connection which carried one before, and every POST, on every hop,
// still arrives once.
TEST(HttpClientTest, PostsNeverRideAKeptAliveConnection) {
  LocalService svc({"--drop-reused", "/api/qso", "--drop-reused", "/api/reports", "--redirect",
                    "/r=307:/api/reports"});
  HttpClient client(true);
  ASSERT_TRUE(client.send(get(svc.url() + "/api/ping")));
  for (const char* path : {"/api/qso", "/r", "/api/qso"}) {
    SCOPED_TRACE(path);
    auto r = client.send(post(svc.url() + path, "{}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
  }
  std::vector<std::string> paths;
  for (const auto& req : svc.requests()) paths.push_back(req.Method + " " + req.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/ping", "POST /api/qso", "POST /r",
                                             "POST /api/reports", "POST /api/qso"}));
}

// A key that the service echoes comes back as "***", also where the read
// limit cuts through it, so that no part of it is left. Keys shorter than
// 8 bytes cannot be told from ordinary text and are left alone.
TEST(HttpClientTest, KeyInAnswersIsReplacedBeforeTheCut) {
  LocalService svc({"--answer", "/echo=400:key=", "--echo", "/echo=X-Api-Key", "--answer",
                    "/ok=200:ok ", "--echo", "/ok=X-Api-Key", "--body-size", "/edge=4090", "--echo",
                    "/edge=X-Api-Key"});
  HttpClient client(true);
  struct Case {
    const char* Path;
    std::string Key;
    size_t Limit;
    std::string Body;
  };
  const Case cases[] = {
      {"/echo", kKey, 4096, "key=***"},
      {"/ok", kKey, 1024, "ok ***"},
      {"/ok", "k3y-Secr", 1024, "ok ***"},
      {"/edge", kKey, 4096, pattern(4090) + "***"},
      {"/edge", kKey, 4092, pattern(4090) + "**"},
      {"/edge", kKey, 4091, pattern(4090) + "*"},
      {"/edge", kKey, 4090, pattern(4090)},
      {"/echo", "k3y-Sec", 4096, "key=k3y-Sec"},
      {"/ok", "k", 1024, "ok k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + c.Key + " " + std::to_string(c.Limit));
    const std::string url = svc.url() + c.Path;
    HttpRequest req = get(url, c.Limit);
    req.APIKey = c.Key;
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Body, c.Body);
  }
}

// Error texts never hold the key to begin with; the last guard replaces a
// key of 8 bytes or more and leaves a shorter one, which would garble
// words, alone.
TEST(HttpClientTest, OnlyLongKeysAreReplacedInErrors) {
  const std::string url = "https://127.0.0.1:" + std::to_string(freeTcpPort()) + "/api/ping";
  HttpClient client(false);
  HttpRequest req = get(url);
  req.APIKey = "o";
  auto shortKey = client.send(req);
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message().rfind("richiesta fallita: Couldn't connect to server", 0),
            0u)
      << shortKey.error().message();

  req.APIKey = "connect to server";
  auto longKey = client.send(req);
  ASSERT_FALSE(longKey);
  EXPECT_EQ(longKey.error().message().rfind("richiesta fallita: Couldn't *** (", 0), 0u)
      << longKey.error().message();
  EXPECT_EQ(longKey.error().message().find(req.APIKey), std::string::npos);
}

}  // namespace
