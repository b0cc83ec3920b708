#pragma once

// The one HTTP client of the process, on libcurl. Built once at start-up
// and shared by the main task (key check, contact uploads) and the report
// flusher; two requests may be in flight at the same time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct HttpRequest {
  std::string_view Method;  // "GET" or "POST"
  std::string_view URL;     // http or https only
  std::string_view APIKey;  // sent as X-API-Key
  bool HasBody = false;     // with a body: Content-Type: application/json
  std::string_view Body;
  size_t ReadLimit = 0;  // body bytes kept; 0 closes without reading
};

struct HttpResponse {
  long Status = 0;
  std::string Body;  // at most ReadLimit bytes, as sent
};

class HttpClient {
 public:
  // Certificate and host-name checks against the system's roots unless
  // insecureTLS. `limit` bounds each request as a whole (15 s in the program).
  explicit HttpClient(bool insecureTLS, std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request, following at most 10 redirects (never from https to
  // anything but https). Returns the last answer, whatever its status, with
  // its body cut at ReadLimit; or an error for a request that cannot be
  // built (not an http or https URL, a control character in the key), in
  // which case nothing is sent, or for a transport failure (no connection,
  // TLS, the time limit, an eleventh redirect). The error text never holds
  // the key. `req` and what it views need only live for the call. Safe to
  // call from several threads at once.
  Result<HttpResponse> send(const HttpRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
