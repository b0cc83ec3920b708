#pragma once

// The one HTTP client of the process, on libcurl. Built once at start-up
// and shared by the main task (key check, contact uploads) and the report
// flusher; two requests may be in flight at the same time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

struct HttpRequest {
  std::string_view Method;  // "GET" or "POST"
  // http or https only. Sent as given, except that each blank and each
  // byte above 0x7f of its path goes as '%' and two upper-case hex digits;
  // its query goes as written.
  std::string_view URL;
  std::string_view APIKey;  // sent as X-API-Key
  bool HasBody = false;     // with a body: Content-Type: application/json
  std::string_view Body;
  size_t ReadLimit = 0;  // body bytes kept; 0 closes without reading
};

struct HttpResponse {
  long Status = 0;
  // At most ReadLimit bytes as sent, NUL bytes included, except that each
  // occurrence of a key of 8 bytes or more is replaced by "***" before the
  // cut, so that no part of the key is left at the end.
  std::string Body;
};

// The final answer to a request, or why there is none. Shaped like
// Result<HttpResponse>; a failure also says whether the request was built.
class [[nodiscard]] HttpResult {
 public:
  HttpResult(HttpResponse answer) : answer_(std::move(answer)) {}
  // The request could not be built: nothing left the process.
  static HttpResult notBuilt(Error e) { return HttpResult(std::move(e), false); }
  // A transport failure before the final answer's status line.
  static HttpResult noAnswer(Error e) { return HttpResult(std::move(e), true); }
  // The transport failure of a chain of redirects longer than is followed.
  static HttpResult redirectLoop(Error e) {
    HttpResult r(std::move(e), true);
    r.redirectLoop_ = true;
    return r;
  }

  explicit operator bool() const { return bool(answer_); }
  HttpResponse& operator*() { return *answer_; }
  const HttpResponse& operator*() const { return *answer_; }
  HttpResponse* operator->() { return &*answer_; }
  const HttpResponse* operator->() const { return &*answer_; }
  const Error& error() const { return answer_.error(); }
  // False only for a request that could not be built.
  bool built() const { return built_; }
  // True only for the failure "richiesta fallita: troppi rinvii (più di
  // 10)": a service that redirects in a circle, which a retry will not mend.
  bool tooManyRedirects() const { return redirectLoop_; }

 private:
  HttpResult(Error e, bool built) : answer_(std::move(e)), built_(built) {}
  Result<HttpResponse> answer_;
  bool built_ = true;
  bool redirectLoop_ = false;
};

class HttpClient {
 public:
  // Certificate and host-name checks against the system's roots unless
  // insecureTLS. `limit` bounds each request as a whole, redirects included
  // (15 s in the program).
  explicit HttpClient(bool insecureTLS, std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and returns its final answer, whatever its status,
  // with its body cut at ReadLimit.
  //
  // Redirects (301, 302, 303, 307, 308 with a Location) are followed, at
  // most 10, one request each: 301, 302 and 303 turn a POST into a GET
  // without body, 307 and 308 repeat method and body, and every hop sends
  // the first request's headers again, Content-Type included. The first
  // Location of an answer counts; it is read against the URL of the
  // request that got it by RFC 3986 (section 5.2), its fragment dropped,
  // its blanks and bytes above 0x7f escaped as in URL, in its query too;
  // an empty or blank one makes the redirect the final answer. Once a
  // request went over https, only https is followed. Any other status is
  // the final answer. A POST always goes on a connection of its own, so
  // that it can never be sent twice; GETs may reuse connections.
  //
  // A failure after the final answer's status line (a body cut short, the
  // time limit) still gives that answer, with the body read so far.
  // Failures: notBuilt for a request that cannot be built (not an http or
  // https URL, a control byte in the URL or the key, a blank in its host
  // or query), when nothing is sent; noAnswer for a transport failure
  // before that status line (no connection, TLS, the time limit, an
  // eleventh redirect, a redirect that may not be followed). Error texts
  // never hold the key. `req` and what it views need only live for the
  // call. Safe to call from several threads at once.
  HttpResult send(const HttpRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
