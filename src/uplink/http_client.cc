#include "uplink/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept beyond this are cleaned up; in the program at most two
// requests are ever in flight.
constexpr size_t kMaxIdleHandles = 4;
constexpr int kMaxRedirects = 10;
// Shorter keys are left alone in texts: "***" for a key of a letter or two
// would garble ordinary words, and would hide nothing anyway.
constexpr size_t kMinRedactedKey = 8;

// One easy handle with its error buffer. The handle keeps its connection
// cache and parsed CA store between requests, which is why it is reused.
struct Handle {
  CURL* Curl = nullptr;
  char ErrorText[CURL_ERROR_SIZE] = {};
};

bool isFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request of a redirect chain brought back, filled in by curl's
// callbacks as the answer arrives.
struct Exchange {
  CURL* Curl = nullptr;
  size_t Limit = 0;  // body bytes kept
  std::string Body;
  long Status = 0;           // of the last status line; 0 before the first
  bool AwaitStatus = true;   // the next header line is a status line
  bool HeadersDone = false;  // the blank line after that status line came
  std::string Location;

  // A redirect that is followed: its headers are whole and name a target.
  bool redirects() const { return HeadersDone && isFollowed(Status) && !Location.empty(); }
  // The final answer's status line has arrived: not a 1xx, not a followed
  // redirect, nor a redirect whose headers broke off before its Location
  // could come.
  bool answered() const {
    if (Status == 0 || Status / 100 == 1) return false;
    return !isFollowed(Status) || (HeadersDone && Location.empty());
  }
};

std::string_view trimmed(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

bool nameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (x->AwaitStatus) {
    // curl hands over a status line only once it has accepted it, and
    // knows its code by then.
    curl_easy_getinfo(x->Curl, CURLINFO_RESPONSE_CODE, &x->Status);
    x->AwaitStatus = false;
    x->HeadersDone = false;
    x->Location.clear();
  } else if (x->HeadersDone) {
    // Trailers after a chunked body: of no interest.
  } else if (trimmed(line).empty()) {
    x->HeadersDone = true;
    // An interim answer: the real one follows.
    if (x->Status / 100 == 1) x->AwaitStatus = true;
  } else if (nameIs(line, "location")) {
    x->Location = trimmed(line.substr(9));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  // A redirect's body is of no use; returning less than was handed over
  // makes curl stop with CURLE_WRITE_ERROR.
  if (x->redirects()) return 0;
  size_t room = x->Limit - x->Body.size();
  if (n <= room) {
    x->Body.append(data, n);
    return n;
  }
  // Enough read: the answer has arrived and is kept whatever curl says.
  x->Body.append(data, room);
  return room;
}

bool hasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Replaces every occurrence of `key` in `text` by "***", for keys long
// enough to be told from ordinary text.
std::string redact(std::string text, std::string_view key) {
  if (key.size() < kMinRedactedKey) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// An absolute URL and its scheme.
struct ParsedURL {
  std::string URL, Scheme;
};

// Parses `url`, relative to `base` when there is one, with libcurl's own
// parser; the error is the parser's reason.
Result<ParsedURL> parseURL(const std::string& base, const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error("memoria esaurita");
  CURLUcode rc = CURLUE_OK;
  if (!base.empty()) rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS);
  // A redirect target is read as curl's own following reads it: relative to
  // the URL it came from, blanks and bytes above 0x7f percent-encoded, dot
  // segments resolved, and any scheme parsed, so that a refused one is
  // refused as such.
  unsigned flags =
      base.empty() ? 0 : CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, url.c_str(), flags);
  ParsedURL out;
  auto get = [&](CURLUPart part, std::string& into) {
    char* text = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, part, &text, 0);
    if (rc == CURLUE_OK) into = text;
    curl_free(text);
  };
  get(CURLUPART_URL, out.URL);
  get(CURLUPART_SCHEME, out.Scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return out;
}

// The scheme of `url` when it is an absolute http or https URL, or the
// reason it is not one. Checked on the whole view: a NUL must not make
// the URL end early.
Result<std::string> checkURL(std::string_view url) {
  if (hasControlCharacter(url)) return Error("URL non valido: contiene caratteri di controllo");
  auto parsed = parseURL("", std::string(url));
  if (!parsed) return errorf("URL non valido: %s", parsed.error().message().c_str());
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return errorf("URL non valido: schema %s non ammesso (solo http e https)",
                  parsed->Scheme.c_str());
  }
  return parsed->Scheme;
}

Error transportError(CURLcode rc, const std::string& detail) {
  std::string text = curl_easy_strerror(rc);
  if (!detail.empty() && detail != text) text += " (" + detail + ")";
  return Error("richiesta fallita: " + text);
}

}  // namespace

struct HttpClient::Impl {
  bool InsecureTLS;
  std::chrono::milliseconds Limit;
  // TLS sessions are shared by every handle, so that a new connection
  // resumes the last session instead of a full handshake.
  CURLSH* Share = nullptr;
  std::mutex ShareMu[CURL_LOCK_DATA_LAST];
  std::mutex Mu;
  std::vector<Handle*> Idle;  // guarded by Mu

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->ShareMu[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->ShareMu[data].unlock();
  }

  Handle* take() {
    {
      std::lock_guard lock(Mu);
      if (!Idle.empty()) {
        Handle* h = Idle.back();
        Idle.pop_back();
        return h;
      }
    }
    CURL* c = curl_easy_init();
    if (!c) return nullptr;
    if (Share) curl_easy_setopt(c, CURLOPT_SHARE, Share);
    auto* h = new Handle;
    h->Curl = c;
    return h;
  }

  void giveBack(Handle* h) {
    {
      std::lock_guard lock(Mu);
      if (Idle.size() < kMaxIdleHandles) {
        Idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h->Curl);
    delete h;
  }
};

HttpClient::HttpClient(bool insecureTLS, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->InsecureTLS = insecureTLS;
  impl_->Limit = limit;
  // Without a share every connection makes a full handshake, which is
  // slower but no less correct.
  impl_->Share = curl_share_init();
  if (impl_->Share) {
    curl_share_setopt(impl_->Share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(impl_->Share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(impl_->Share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (Handle* h : impl_->Idle) {
    curl_easy_cleanup(h->Curl);
    delete h;
  }
  // Only once no handle uses it any more.
  if (impl_->Share) curl_share_cleanup(impl_->Share);
}

HttpResult HttpClient::send(const HttpRequest& req) {
  const auto deadline = Clock::now() + impl_->Limit;
  // A line break in a header value would be sent as it stands and start a
  // header of its own, so the key is checked before anything is built.
  if (hasControlCharacter(req.APIKey)) {
    return HttpResult::notBuilt(
        Error("richiesta non inviata: la chiave API contiene caratteri di controllo"));
  }
  bool post = req.Method == "POST";
  if (!post && req.Method != "GET") {
    return HttpResult::notBuilt(errorf("richiesta non inviata: metodo %.*s non gestito",
                                       static_cast<int>(req.Method.size()), req.Method.data()));
  }
  if (req.HasBody && !post) {
    return HttpResult::notBuilt(Error("richiesta non inviata: GET con corpo"));
  }
  auto scheme = checkURL(req.URL);
  if (!scheme) return HttpResult::notBuilt(scheme.error());

  // The headers of the first request go out again on every redirect, but
  // Content-Type only with a body. curl drops a header whose value is
  // empty or blank; "Name;" makes it send the header with an empty value,
  // which is what a blank key is on the wire. "Expect:" keeps curl from
  // waiting for "100 Continue" before sending larger bodies.
  bool blankKey = req.APIKey.find_first_not_of(' ') == std::string_view::npos;
  std::string keyHeader = blankKey ? "X-Api-Key;" : "X-Api-Key: " + std::string(req.APIKey);
  curl_slist* getHeaders = curl_slist_append(nullptr, keyHeader.c_str());
  if (getHeaders) getHeaders = curl_slist_append(getHeaders, "Expect:");
  curl_slist* postHeaders = curl_slist_append(nullptr, keyHeader.c_str());
  if (postHeaders) postHeaders = curl_slist_append(postHeaders, "Expect:");
  if (postHeaders) postHeaders = curl_slist_append(postHeaders, "Content-Type: application/json");
  Handle* h = getHeaders && postHeaders ? impl_->take() : nullptr;
  if (!h) {
    curl_slist_free_all(getHeaders);
    curl_slist_free_all(postHeaders);
    return HttpResult::notBuilt(Error("richiesta non inviata: memoria esaurita"));
  }

  // A key in the answer is replaced before the body is cut, so enough is
  // read that a key across the limit is still found whole.
  size_t limit = req.ReadLimit;
  if (limit > 0 && req.APIKey.size() >= kMinRedactedKey) limit += req.APIKey.size() - 1;

  CURL* c = h->Curl;
  std::string url(req.URL);
  bool https = *scheme == "https";
  HttpResult result = HttpResult::noAnswer(Error(""));
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result = HttpResult::noAnswer(transportError(CURLE_OPERATION_TIMEDOUT, ""));
      break;
    }
    Exchange x;
    x.Curl = c;
    x.Limit = limit;

    // Every option is set on each request, so nothing from the handle's
    // previous use leaks into this one.
    h->ErrorText[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->ErrorText);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The path goes out as given: "/x/../api/ping" is not "/api/ping".
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
    // Redirects are followed below, where only the five redirect codes
    // count; curl's own following takes any 3xx with a Location.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // No signals: the limit must work off the main thread and a dead peer
    // must not raise SIGPIPE (curl sends with MSG_NOSIGNAL).
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Proxy variables in the environment are ignored: connect directly.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, impl_->InsecureTLS ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, impl_->InsecureTLS ? 0L : 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tramello");
    curl_easy_setopt(c, CURLOPT_HEADER, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    // When a kept-alive connection dies after a request went out, curl
    // sends it again on a new one, so a POST that the service has read
    // would arrive twice. A POST therefore gets a connection of its own,
    // closed after it.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, post ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, post ? 1L : 0L);
    if (post) {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, postHeaders);
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      // An empty view may have no data pointer; curl would then read stdin.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.empty() ? "" : req.Body.data());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, getHeaders);
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    if (x.answered()) {
      // Whatever went wrong after the status line: the answer stands.
      std::string body = redact(std::move(x.Body), req.APIKey);
      if (body.size() > req.ReadLimit) body.resize(req.ReadLimit);
      result = HttpResponse{x.Status, std::move(body)};
      break;
    }
    if (!x.redirects()) {
      result = HttpResult::noAnswer(rc == CURLE_OK
                                        ? Error("richiesta fallita: risposta senza riga di stato")
                                        : transportError(rc, h->ErrorText));
      break;
    }
    if (redirects == kMaxRedirects) {
      result = HttpResult::noAnswer(Error("richiesta fallita: troppi rinvii (più di 10)"));
      break;
    }
    auto next = hasControlCharacter(x.Location)
                    ? Result<ParsedURL>(Error("contiene caratteri di controllo"))
                    : parseURL(url, x.Location);
    if (!next) {
      result = HttpResult::noAnswer(errorf("richiesta fallita: rinvio a un URL non valido (%s)",
                                           next.error().message().c_str()));
      break;
    }
    // The key must never travel in the clear once it went out over TLS.
    if (next->Scheme != "https" && (https || next->Scheme != "http")) {
      result = HttpResult::noAnswer(
          Error(https ? "richiesta fallita: rinvio non ammesso (da https solo verso https)"
                      : "richiesta fallita: rinvio non ammesso (solo verso http e https)"));
      break;
    }
    url = std::move(next->URL);
    https = next->Scheme == "https";
    if (x.Status == 301 || x.Status == 302 || x.Status == 303) post = false;
  }

  // The handle must not point at memory that dies with this call.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  impl_->giveBack(h);
  curl_slist_free_all(getHeaders);
  curl_slist_free_all(postHeaders);
  if (!result) {
    // Texts are built without the key; this is the last guard.
    Error e(redact(result.error().message(), req.APIKey));
    return result.built() ? HttpResult::noAnswer(e) : HttpResult::notBuilt(e);
  }
  return result;
}
