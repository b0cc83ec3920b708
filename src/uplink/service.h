#pragma once

// The two calls the application shell makes to the service: the key check
// at start and the upload of one logged contact. Neither logs; the caller
// logs what comes back. Texts from the service come back as sent, NUL bytes
// included, with a key of 8 bytes or more replaced by "***".

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/result.h"
#include "protocol/qso_logged.h"
#include "uplink/http_client.h"

// GET ServerURL + "/api/ping". On status 200 returns the first 1024 bytes of
// the answer; otherwise "HTTP %d: %s" or the transport failure.
Result<std::string> ping(HttpClient& client, const Config& cfg);

// How a contact upload ended, for a caller that must tell a refusal from an outage.
enum class UploadKind { kNotSent, kNoAnswer, kAnswered };
struct QSOUpload {
  // kNotSent: the request could not be built, nothing left the process;
  // kNoAnswer: transport failure before a final answer's status line.
  UploadKind Kind = UploadKind::kNotSent;
  // The final answer's status; kAnswered only.
  long Status = 0;
  // kAnswered with status 200: the reply as logged after "  -> inviato: ";
  // otherwise the error text exactly as postQSO's error ("HTTP %d: %s",
  // "richiesta fallita: ...", "URL non valido: ...").
  std::string Text;
};
// POSTs `body` (a contact's JSON as qsoJson makes it) to ServerURL + "/api/qso".
QSOUpload uploadQSO(HttpClient& client, const Config& cfg, std::string_view body);

// POST the contact as JSON to ServerURL + "/api/qso". On status 200 returns
// the first 4096 bytes of the answer; any other status gives "HTTP %d: %s".
// The same as uploadQSO with qsoJson(qso), with only status 200 a success.
Result<std::string> postQSO(HttpClient& client, const Config& cfg, const QSO& qso);

// The contact's JSON form: call, grid, freq, mode, rst_sent, rst_rcvd,
// datetime, comment, compact.
std::string qsoJson(const QSO& qso);
