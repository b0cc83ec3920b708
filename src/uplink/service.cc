/*
 * Builds the HTTP exchanges with the service and the JSON they carry. Each call goes through one
 * request helper, which joins URL, key, body and read limit. The key check and the contact upload
 * then fold the outcome into a ServiceAnswer, while the batch upload hands back a bare status or
 * the error. postQSO takes a body already made by qsoJson; postReports makes its own. Nothing is
 * kept between calls.
 */
#include "uplink/service.h"

#include <optional>
#include <string_view>

#include "uplink/json_writer.h"

namespace {

constexpr size_t kPingReadLimit = 1024;
constexpr size_t kQSOReadLimit = 4096;

// Every call to the service: ServerURL + path with the key, and a JSON body
// when there is one. `readLimit` bytes of the answer are kept; 0 closes it
// unread.
HttpResult request(HttpClient& client, const Config& cfg, std::string_view method,
                   std::string_view path, std::optional<std::string_view> body, size_t readLimit) {
  // Plain joining, no slash added or dropped: a ServerURL ending in "/" gives "//api/qso".
  const std::string url = cfg.ServerURL + std::string(path);
  HttpRequest req;
  req.Method = method;
  req.URL = url;
  req.APIKey = cfg.APIKey;
  // Kept apart from Body so that no body and an empty body stay distinct.
  req.HasBody = body.has_value();
  req.Body = body.value_or(std::string_view());
  req.ReadLimit = readLimit;
  return client.send(req);
}

// Any status but 200 quotes what the service said. Appended rather than
// formatted so that a NUL in the body is kept.
std::string statusText(const HttpResponse& r) { return format("HTTP %ld: ", r.Status) + r.Body; }

// Takes a mutable reference because a 200 moves the body out; `r` must not be read for it
// afterwards.
ServiceAnswer answerOf(HttpResult& r) {
  if (!r) {
    return {r.built() ? UploadKind::kNoAnswer : UploadKind::kNotSent, 0, r.error().message(),
            r.tooManyRedirects()};
  }
  // Other 2xx codes land here too: 201 with "created" gives "HTTP 201: created".
  if (r->Status != 200) return {UploadKind::kAnswered, r->Status, statusText(*r)};
  return {UploadKind::kAnswered, 200, std::move(r->Body)};
}

}  // namespace

ServiceAnswer ping(HttpClient& client, const Config& cfg) {
  auto r = request(client, cfg, "GET", "/api/ping", std::nullopt, kPingReadLimit);
  return answerOf(r);
}

ServiceAnswer postQSO(HttpClient& client, const Config& cfg, std::string_view body) {
  auto r = request(client, cfg, "POST", "/api/qso", body, kQSOReadLimit);
  return answerOf(r);
}

Result<long> postReports(HttpClient& client, const Config& cfg, const ReportList& reports) {
  const std::string body = reportsJson(reports);
  auto r = request(client, cfg, "POST", "/api/reports", body, 0);
  if (!r) return r.error();
  // A 401 or 500 is a value here, not an error, so callers must look at the number.
  return r->Status;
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

std::string reportsJson(const ReportList& reports) {
  JsonWriter w;
  // Two reports reserve 16 + 2 * 96 = 208 bytes.
  w.reserve(16 + reports.size() * 96);
  w.beginObject();
  w.key("reports");
  w.beginArray();
  for (const Report& r : reports) {
    w.beginObject();
    w.key("call");
    w.string(r.Call);
    w.key("grid");
    w.string(r.Grid);
    w.key("band");
    w.string(r.Band);
    w.key("freqMHz");
    w.number(r.FreqMHz);
    w.key("snr");
    w.integer(r.SNR);
    w.key("cq");
    w.boolean(r.CQ);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}
