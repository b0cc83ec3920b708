#pragma once

// The three calls to the service, side by side: the key check at start,
// the upload of one logged contact, and the upload of a batch of reception
// reports. None logs; the caller logs what comes back. Texts from the
// service come back as sent, NUL bytes included, with a key of 8 bytes or
// more replaced by "***".

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/result.h"
#include "protocol/qso_logged.h"
#include "protocol/status_decode.h"
#include "uplink/http_client.h"

// How a request to the service ended, for a caller that must tell a
// refusal (an answer and its status) from an outage, without reading texts.
enum class UploadKind { kNotSent, kNoAnswer, kAnswered };
struct ServiceAnswer {
  // The one success: an answer with status 200.
  bool ok() const { return Kind == UploadKind::kAnswered && Status == 200; }
  // A refusal that only another key mends.
  bool keyRefused() const {
    return Kind == UploadKind::kAnswered && (Status == 401 || Status == 403);
  }

  // kNotSent: the request could not be built, nothing left the process;
  // kNoAnswer: transport failure before a final answer's status line.
  UploadKind Kind = UploadKind::kNotSent;
  // The final answer's status; kAnswered only.
  long Status = 0;
  // kAnswered with status 200: the first bytes of the reply (4096 for a
  // contact, as logged after "  -> inviato: "; 1024 for the key check); any
  // other status: "HTTP %d: " and the reply so cut; otherwise the client's
  // error ("richiesta fallita: ...", "URL non valido: ...").
  std::string Text;
  // kNoAnswer only: the client gave up after too many redirects.
  bool RedirectLoop = false;
};

// GET ServerURL + "/api/ping", the key check, and how it ended: only
// kAnswered with status 200 is a success. Any thread.
ServiceAnswer ping(HttpClient& client, const Config& cfg);

// POSTs `body`, a contact's JSON as qsoJson makes it, to ServerURL +
// "/api/qso" and says how it ended; only kAnswered with status 200 is a
// success. `body` need only live for the call. Any thread.
ServiceAnswer postQSO(HttpClient& client, const Config& cfg, std::string_view body);

// POST one batch as JSON to ServerURL + "/api/reports" without reading the
// answer. Returns the answer's HTTP status, whatever it is, or the error of
// a request that could not be built or sent. Reports are a side channel: a
// lost batch is not retried. Any thread.
Result<long> postReports(HttpClient& client, const Config& cfg, const ReportList& reports);

// The contact's JSON form: call, grid, freq, mode, rst_sent, rst_rcvd,
// datetime, comment, compact.
std::string qsoJson(const QSO& qso);

// {"reports":[...]} with each report's six keys, compact, in list order.
std::string reportsJson(const ReportList& reports);
