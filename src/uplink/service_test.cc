#include "uplink/service.h"

#include <gtest/gtest.h>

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

TEST(ServiceTest, PingReturnsTheBodyOf200) {
  LocalService svc;
  HttpClient client(true);
  auto r = ping(client, configFor(svc));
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
  auto r = postQSO(client, configFor(svc), sampleQSO());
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
  auto r = postQSO(client, configFor(svc, "/"), sampleQSO());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 404: not found");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "//api/qso");
}

// Only 200 is success; the body is cut at 1024 (ping) or 4096 (postQSO)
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
    auto r = c.Ping ? ping(client, configFor(svc)) : postQSO(client, configFor(svc), sampleQSO());
    ASSERT_EQ(bool(r), c.OK);
    EXPECT_EQ(c.OK ? *r : r.error().message(), c.Text);
  }
}

TEST(ServiceTest, TransportFailureIsReturned) {
  Config cfg;
  cfg.ServerURL = "https://127.0.0.1:" + std::to_string(freeTcpPort());
  cfg.APIKey = "k3y-Secret";
  HttpClient client(false);
  auto r = ping(client, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("richiesta fallita: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("k3y-Secret"), std::string::npos);
}

}  // namespace
