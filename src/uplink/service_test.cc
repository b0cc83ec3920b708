#include "uplink/service.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errno_error.h"
#include "support/local_service.h"

namespace {

using std::chrono::seconds;

QSO sampleQSO() {
  QSO q;
  q.Call = "IU2ABC";
  q.Grid = "JN45";
  q.Freq = 14074000;
  q.Mode = "FT8";
  q.RstSent = "-10";
  q.RstRcvd = "+03";
  q.Datetime = "2023-02-24T12:00:00Z";
  q.Comment = "tnx <73> & \"ciao\"";
  return q;
}

// The sample contact's upload as a result: the reply of a 200, the error
// text of anything else.
// The key check as a success with the reply, or the failure's text.
Result<std::string> pingFor(HttpClient& client, const Config& cfg) {
  ServiceAnswer pong = ping(client, cfg);
  if (!pong.ok()) return Error(std::move(pong.Text));
  return std::move(pong.Text);
}

Result<std::string> sendQSO(HttpClient& client, const Config& cfg) {
  ServiceAnswer up = postQSO(client, cfg, qsoJson(sampleQSO()));
  if (up.Kind != UploadKind::kAnswered || up.Status != 200) return Error(std::move(up.Text));
  return std::move(up.Text);
}

Config configFor(const LocalService& svc, std::string suffix = "") {
  Config cfg;
  cfg.ServerURL = svc.url() + suffix;
  cfg.APIKey = "k3y-Secret";
  cfg.InsecureTLS = true;
  return cfg;
}

// Letters a..z repeated, as the local service sends for --body-size.
std::string pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

bool isCanonical(const std::string& name) {
  bool start = true;
  for (char c : name) {
    if (c == '-') {
      start = true;
      continue;
    }
    if (start ? std::islower(static_cast<unsigned char>(c))
              : std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
    start = false;
  }
  return true;
}

TEST(ServiceTest, QSOJsonIsCompactWithEveryKeyInOrder) {
  QSO q = sampleQSO();
  q.Grid = "";
  q.Freq = 18446744073709551615u;
  EXPECT_EQ(qsoJson(q), R"({"call":"IU2ABC","grid":"","freq":18446744073709551615,"mode":"FT8",)"
                        R"("rst_sent":"-10","rst_rcvd":"+03","datetime":"2023-02-24T12:00:00Z",)"
                        R"("comment":"tnx \u003c73\u003e \u0026 \"ciao\""})");
}

TEST(ServiceTest, ReportsJsonIsCompactInListOrder) {
  Report a{
      .Call = "K1ABC", .Grid = "FN42", .Band = "20m", .FreqMHz = 14.075512, .SNR = -12, .CQ = true};
  Report b{.Call = "DL1XYZ", .Grid = "", .Band = "6m", .FreqMHz = 50, .SNR = 3, .CQ = false};
  EXPECT_EQ(
      reportsJson({a, b}),
      R"({"reports":[)"
      R"({"call":"K1ABC","grid":"FN42","band":"20m","freqMHz":14.075512,"snr":-12,"cq":true},)"
      R"({"call":"DL1XYZ","grid":"","band":"6m","freqMHz":50,"snr":3,"cq":false}]})");
  EXPECT_EQ(reportsJson({}), R"({"reports":[]})");
}

// The answer's status, whatever it is, or the transport failure: the
// flusher's owner tells the kinds apart.
TEST(ServiceTest, PostReportsReturnsTheStatus) {
  const ReportList batch = {Report{.Call = "K1ABC", .Grid = "", .Band = "20m"}};
  for (long status : {200L, 204L, 401L, 500L}) {
    LocalService svc({"--answer", "/api/reports=" + std::to_string(status)});
    HttpClient client(true);
    auto r = postReports(client, configFor(svc), batch);
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(*r, status);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].Path, "/api/reports");
    EXPECT_EQ(svc.requests()[0].Body, reportsJson(batch));
  }
  Config cfg;
  cfg.ServerURL = "https://127.0.0.1:" + std::to_string(freeTcpPort());
  HttpClient client(false);
  EXPECT_FALSE(postReports(client, cfg, batch));
}

TEST(ServiceTest, PingReturnsTheBodyOf200) {
  LocalService svc;
  HttpClient client(true);
  auto r = pingFor(client, configFor(svc));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ok");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Path, "/api/ping");
  EXPECT_EQ(reqs[0].Body, "");
  EXPECT_EQ(reqs[0].Headers["X-Api-Key"], "k3y-Secret");
  EXPECT_EQ(reqs[0].Headers.count("Content-Type"), 0u);
}

TEST(ServiceTest, PostQSOSendsTheExactBodyAndHeaders) {
  LocalService svc;
  HttpClient client(true);
  auto r = sendQSO(client, configFor(svc));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"status":"ok"})");

  std::string body =
      R"({"call":"IU2ABC","grid":"JN45","freq":14074000,"mode":"FT8","rst_sent":"-10",)"
      R"("rst_rcvd":"+03","datetime":"2023-02-24T12:00:00Z",)"
      R"("comment":"tnx \u003c73\u003e \u0026 \"ciao\""})";
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/api/qso");
  EXPECT_EQ(reqs[0].Body, body);
  EXPECT_EQ(reqs[0].Headers["X-Api-Key"], "k3y-Secret");
  EXPECT_EQ(reqs[0].Headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0].Headers["Content-Length"], std::to_string(body.size()));
  EXPECT_EQ(reqs[0].Headers.count("Expect"), 0u);
  for (const auto& [name, value] : reqs[0].Headers) {
    EXPECT_TRUE(isCanonical(name)) << name;
  }
}

TEST(ServiceTest, TrailingSlashInServerURLIsKept) {
  LocalService svc;
  HttpClient client(true);
  auto r = sendQSO(client, configFor(svc, "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 404: not found");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "//api/qso");
}

// Only 200 is success; the body is cut at 1024 (ping) or 4096 (a contact)
// bytes whether it is quoted in the error or returned.
TEST(ServiceTest, StatusAndReadLimits) {
  struct Case {
    std::vector<std::string> Args;
    bool Ping;
    bool OK;
    std::string Text;  // body returned, or error text
  };
  const Case cases[] = {
      {{"--answer", "/api/qso=401", "--body-size", "/api/qso=5000"},
       false,
       false,
       "HTTP 401: " + pattern(4096)},
      {{"--answer", "/api/qso=201:created"}, false, false, "HTTP 201: created"},
      {{"--answer", "/api/qso=500"}, false, false, "HTTP 500: "},
      {{"--body-size", "/api/qso=4096"}, false, true, pattern(4096)},
      {{"--body-size", "/api/qso=9000", "--chunked", "/api/qso"}, false, true, pattern(4096)},
      {{"--answer", "/api/ping=403", "--body-size", "/api/ping=3000"},
       true,
       false,
       "HTTP 403: " + pattern(1024)},
      {{"--body-size", "/api/ping=3000", "--chunked", "/api/ping"}, true, true, pattern(1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    LocalService svc(c.Args);
    HttpClient client(true);
    auto r = c.Ping ? pingFor(client, configFor(svc)) : sendQSO(client, configFor(svc));
    ASSERT_EQ(bool(r), c.OK);
    EXPECT_EQ(c.OK ? *r : r.error().message(), c.Text);
  }
}

TEST(ServiceTest, TransportFailureIsReturned) {
  Config cfg;
  cfg.ServerURL = "https://127.0.0.1:" + std::to_string(freeTcpPort());
  cfg.APIKey = "k3y-Secret";
  HttpClient client(false);
  auto r = pingFor(client, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("richiesta fallita: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("k3y-Secret"), std::string::npos);
}

// The request target is server_url and the path, byte for byte: dot
// segments stay.
TEST(ServiceTest, ServerURLIsSentAsItIs) {
  LocalService svc;
  HttpClient client(true);
  for (const char* suffix : {"/x/..", "/a/./b", "/./"}) {
    SCOPED_TRACE(suffix);
    (void)ping(client, configFor(svc, suffix));
    (void)sendQSO(client, configFor(svc, suffix));
  }
  std::vector<std::string> paths;
  for (const auto& r : svc.requests()) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/x/../api/ping", "/x/../api/qso", "/a/./b/api/ping",
                                             "/a/./b/api/qso", "/.//api/ping", "/.//api/qso"}));
}

// A server_url with a control byte is no URL, also when the byte is a NUL
// that would end it early as a C string: nothing is sent.
TEST(ServiceTest, ControlByteInServerURLSendsNothing) {
  LocalService svc;
  HttpClient client(true);
  for (const std::string& tail : {std::string("\0/elsewhere", 11), std::string("/\x1f"),
                                  std::string("/a\nb"), std::string("/\x7f")}) {
    SCOPED_TRACE(tail);
    Config cfg = configFor(svc, tail);
    auto pong = pingFor(client, cfg);
    ASSERT_FALSE(pong);
    EXPECT_EQ(pong.error().message(), "URL non valido: contiene caratteri di controllo");
    auto sent = sendQSO(client, cfg);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "URL non valido: contiene caratteri di controllo");
  }
  EXPECT_EQ(svc.requests().size(), 0u);
}

// postQSO tells what became of a contact: not sent, no answer, or an
// answer with its status, the reply for 200 and the error text otherwise.
// A 200 whose body breaks off is an answer with what came of the body.
TEST(ServiceTest, UploadSaysHowAContactEnded) {
  LocalService svc({"--answer", "/cut/api/qso=200:never sent", "--cut", "/cut/api/qso=0",
                    "--answer", "/no/api/qso=401:denied", "--redirect",
                    "/far/api/qso=300:/api/qso"});
  const std::string body = qsoJson(sampleQSO());
  const std::string closed = "https://127.0.0.1:" + std::to_string(freeTcpPort());
  struct Case {
    std::string ServerURL;
    UploadKind Kind;
    long Status;
    std::string Text;  // "" for a transport failure, whose text is curl's
  };
  const Case cases[] = {
      {svc.url(), UploadKind::kAnswered, 200, R"({"status":"ok"})"},
      {svc.url() + "/cut", UploadKind::kAnswered, 200, ""},
      {svc.url() + "/no", UploadKind::kAnswered, 401, "HTTP 401: denied"},
      {svc.url() + "/far", UploadKind::kAnswered, 300, "HTTP 300: redirect"},
      {closed, UploadKind::kNoAnswer, 0, ""},
      {"ftp://127.0.0.1", UploadKind::kNotSent, 0,
       "URL non valido: schema ftp non ammesso (solo http e https)"},
  };
  HttpClient client(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ServerURL);
    Config cfg = configFor(svc);
    cfg.ServerURL = c.ServerURL;
    ServiceAnswer up = postQSO(client, cfg, body);
    EXPECT_EQ(up.Kind, c.Kind);
    EXPECT_EQ(up.Status, c.Status);
    if (c.Kind == UploadKind::kNoAnswer) {
      EXPECT_EQ(up.Text.rfind("richiesta fallita: ", 0), 0u) << up.Text;
    } else {
      EXPECT_EQ(up.Text, c.Text);
    }
    auto sent = sendQSO(client, cfg);
    ASSERT_EQ(bool(sent), c.Status == 200);
    EXPECT_EQ(sent ? *sent : sent.error().message(), up.Text);
  }
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[0].Body, body);
}

// The key check and an upload end the same way: an answer with its status,
// no answer, or nothing sent; the kind is told by the record, never by its
// text. errnoError alone gives an error an errno.
TEST(ServiceTest, AnswersAndErrorsSayTheirKind) {
  LocalService svc({"--answer", "/no/api/ping=401:denied", "--answer", "/off/api/ping=403",
                    "--answer", "/down/api/ping=503:busy"});
  const std::string closed = "https://127.0.0.1:" + std::to_string(freeTcpPort());
  struct Case {
    std::string ServerURL;
    UploadKind Kind;
    long Status;
    bool KeyRefused;
    std::string Text;  // "" for a transport failure, whose text is curl's
  };
  const Case cases[] = {
      {svc.url(), UploadKind::kAnswered, 200, false, "ok"},
      {svc.url() + "/no", UploadKind::kAnswered, 401, true, "HTTP 401: denied"},
      {svc.url() + "/off", UploadKind::kAnswered, 403, true, "HTTP 403: "},
      {svc.url() + "/down", UploadKind::kAnswered, 503, false, "HTTP 503: busy"},
      {closed, UploadKind::kNoAnswer, 0, false, ""},
      {"ftp://127.0.0.1", UploadKind::kNotSent, 0, false,
       "URL non valido: schema ftp non ammesso (solo http e https)"},
  };
  HttpClient client(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ServerURL);
    Config cfg = configFor(svc);
    cfg.ServerURL = c.ServerURL;
    ServiceAnswer pong = ping(client, cfg);
    EXPECT_EQ(pong.Kind, c.Kind);
    EXPECT_EQ(pong.Status, c.Status);
    EXPECT_EQ(pong.ok(), c.Status == 200);
    EXPECT_EQ(pong.keyRefused(), c.KeyRefused);
    if (c.Text.empty()) {
      EXPECT_EQ(pong.Text.rfind("richiesta fallita: ", 0), 0u) << pong.Text;
    } else {
      EXPECT_EQ(pong.Text, c.Text);
    }
  }
  for (int err : {ENOENT, EACCES, EPIPE}) EXPECT_EQ(errnoError(err).errnoValue(), err);
  EXPECT_EQ(Error("guasto").errnoValue(), 0);
}

}  // namespace
