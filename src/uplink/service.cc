#include "uplink/service.h"

#include "uplink/json_writer.h"

namespace {

constexpr size_t kPingReadLimit = 1024;
constexpr size_t kQSOReadLimit = 4096;

// Any status but 200 quotes what the service said. Appended rather than
// formatted so that a NUL in the body is kept.
std::string statusError(const HttpResponse& r) { return format("HTTP %ld: ", r.Status) + r.Body; }

}  // namespace

Result<std::string> ping(HttpClient& client, const Config& cfg) {
  std::string url = cfg.ServerURL + "/api/ping";
  HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  req.APIKey = cfg.APIKey;
  req.ReadLimit = kPingReadLimit;
  auto r = client.send(req);
  if (!r) return r.error();
  if (r->Status != 200) return Error(statusError(*r));
  return std::move(r->Body);
}

QSOUpload uploadQSO(HttpClient& client, const Config& cfg, std::string_view body) {
  std::string url = cfg.ServerURL + "/api/qso";
  HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  req.APIKey = cfg.APIKey;
  req.HasBody = true;
  req.Body = body;
  req.ReadLimit = kQSOReadLimit;
  auto r = client.send(req);
  if (!r) {
    return {r.built() ? UploadKind::kNoAnswer : UploadKind::kNotSent, 0, r.error().message()};
  }
  if (r->Status != 200) return {UploadKind::kAnswered, r->Status, statusError(*r)};
  return {UploadKind::kAnswered, 200, std::move(r->Body)};
}

Result<std::string> postQSO(HttpClient& client, const Config& cfg, const QSO& qso) {
  QSOUpload up = uploadQSO(client, cfg, qsoJson(qso));
  if (up.Kind != UploadKind::kAnswered || up.Status != 200) return Error(std::move(up.Text));
  return std::move(up.Text);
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
