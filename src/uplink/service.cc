#include "uplink/service.h"

#include "uplink/json_writer.h"

namespace {

constexpr size_t kPingReadLimit = 1024;
constexpr size_t kQSOReadLimit = 4096;

// Only 200 counts: the body comes back for the caller to log, any other
// status is an error that quotes what the service said.
Result<std::string> bodyIf200(Result<HttpResponse> r) {
  if (!r) return r.error();
  if (r->Status != 200) {
    // Appended rather than formatted so that a NUL in the body is kept.
    return Error(format("HTTP %ld: ", r->Status) + r->Body);
  }
  return std::move(r->Body);
}

}  // namespace

Result<std::string> ping(HttpClient& client, const Config& cfg) {
  std::string url = cfg.ServerURL + "/api/ping";
  HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  req.APIKey = cfg.APIKey;
  req.ReadLimit = kPingReadLimit;
  return bodyIf200(client.send(req));
}

Result<std::string> postQSO(HttpClient& client, const Config& cfg, const QSO& qso) {
  std::string url = cfg.ServerURL + "/api/qso";
  std::string body = qsoJson(qso);
  HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  req.APIKey = cfg.APIKey;
  req.HasBody = true;
  req.Body = body;
  req.ReadLimit = kQSOReadLimit;
  return bodyIf200(client.send(req));
}

std::string qsoJson(const QSO& qso) {
  JsonWriter w;
  w.reserve(160 + qso.Call.size() + qso.Grid.size() + qso.Mode.size() + qso.Comment.size());
  w.beginObject();
  w.key("call");
  w.string(qso.Call);
  w.key("grid");
  w.string(qso.Grid);
  w.key("freq");
  w.unsignedInteger(qso.Freq);
  w.key("mode");
  w.string(qso.Mode);
  w.key("rst_sent");
  w.string(qso.RstSent);
  w.key("rst_rcvd");
  w.string(qso.RstRcvd);
  w.key("datetime");
  w.string(qso.Datetime);
  w.key("comment");
  w.string(qso.Comment);
  w.endObject();
  return w.take();
}
