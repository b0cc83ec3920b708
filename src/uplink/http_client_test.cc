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

#include "support/local_service.h"
#include "support/process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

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
// head and then either answers 200 with an empty body or hangs up with
// the rest of the request unread.
class RawPeer {
 public:
  enum Mode { Answer, HangUp };
  explicit RawPeer(Mode mode) {
    listenFd_ = bindLoopbackSocket(SOCK_STREAM, &port_);
    listen(listenFd_, 1);
    thread_ = std::thread([this, mode] { serve(mode); });
  }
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
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] auto n = write(fd, ok, sizeof ok - 1);
    } else {
      // FIN first puts the client in CLOSE_WAIT; closing with the body
      // unread then sends RST, which the client's next send sees as EPIPE,
      // the error that raises SIGPIPE unless the send asks otherwise.
      shutdown(fd, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
  }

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
  EXPECT_EQ(svc.requests().size(), 11u);

  auto eleven = client.send(get(svc.url() + "/h0"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message().rfind("richiesta fallita: ", 0), 0u);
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
  const Case cases[] = {
      {"file:///etc/passwd", kKey, "URL non valido: schema file non ammesso (solo http e https)"},
      {"ftp://127.0.0.1:" + port + "/api/ping", kKey,
       "URL non valido: schema ftp non ammesso (solo http e https)"},
      {"127.0.0.1:" + port + "/api/ping", kKey, "URL non valido: Unsupported URL scheme"},
      {"", kKey, "URL non valido: Bad scheme"},
      {"https://127.0.0.1:" + port + "/api/ping x", kKey, "URL non valido: Bad path"},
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
  auto start = steady_clock::now();
  auto r = client.send(post(svc.url() + "/api/qso", "{}"));
  ASSERT_FALSE(r);
  // libcurl's clock may end the wait a fraction of a millisecond early.
  EXPECT_GE(steady_clock::now() - start, milliseconds(290));
  EXPECT_EQ(r.error().message().rfind("richiesta fallita: Timeout was reached", 0), 0u)
      << r.error().message();
  // The client is fine for the next request.
  auto next = client.send(get(svc.url() + "/api/ping"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Body, "ok");
}

// The one test that waits the program's real limit.
TEST(HttpClientTest, DefaultLimitIsFifteenSeconds) {
  LocalService svc({"--hang", "/api/qso"});
  HttpClient client(true);
  auto start = steady_clock::now();
  auto r = client.send(post(svc.url() + "/api/qso", "{}"));
  auto took = steady_clock::now() - start;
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

}  // namespace
