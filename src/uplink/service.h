#pragma once

// The two calls the application shell makes to the service: the key check
// at start and the upload of one logged contact. Neither logs; the caller
// logs what comes back.

#include <string>

#include "base/config.h"
#include "base/result.h"
#include "protocol/qso_logged.h"
#include "uplink/http_client.h"

// GET ServerURL + "/api/ping". On status 200 returns the first 1024 bytes of
// the answer; otherwise "HTTP %d: %s" or the transport failure.
Result<std::string> ping(HttpClient& client, const Config& cfg);

// POST the contact as JSON to ServerURL + "/api/qso". On status 200 returns
// the first 4096 bytes of the answer; any other status gives "HTTP %d: %s".
Result<std::string> postQSO(HttpClient& client, const Config& cfg, const QSO& qso);

// The contact's JSON form: call, grid, freq, mode, rst_sent, rst_rcvd,
// datetime, comment, compact.
std::string qsoJson(const QSO& qso);
