#include "uplink/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Idle handles kept beyond this are cleaned up; in the program at most two
// requests are ever in flight.
constexpr size_t kMaxIdleHandles = 4;
constexpr long kMaxRedirects = 10;

// One easy handle with its error buffer. The handle keeps its connection
// cache and parsed CA store between requests, which is why it is reused.
struct Handle {
  CURL* Curl = nullptr;
  char ErrorText[CURL_ERROR_SIZE] = {};
};

struct BodySink {
  std::string* Body;
  size_t Limit;
  bool Capped = false;  // we stopped the transfer at Limit
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  size_t room = sink->Limit - sink->Body->size();
  if (n <= room) {
    sink->Body->append(data, n);
    return n;
  }
  // Returning less than n makes curl stop with CURLE_WRITE_ERROR; the
  // status line has been read by then and stays available.
  sink->Body->append(data, room);
  sink->Capped = true;
  return room;
}

bool hasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Replaces every occurrence of `secret` in `text`.
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// The scheme of an absolute http or https URL, or the reason it is not one.
Result<std::string> checkURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error("URL non valido: memoria esaurita");
  std::string scheme;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &part, 0);
  if (rc == CURLUE_OK) {
    scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return errorf("URL non valido: %s", curl_url_strerror(rc));
  if (scheme != "http" && scheme != "https") {
    return errorf("URL non valido: schema %s non ammesso (solo http e https)", scheme.c_str());
  }
  return scheme;
}

}  // namespace

struct HttpClient::Impl {
  bool InsecureTLS;
  long LimitMs;
  std::mutex Mu;
  std::vector<Handle*> Idle;  // guarded by Mu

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
  impl_->LimitMs = static_cast<long>(limit.count());
}

HttpClient::~HttpClient() {
  for (Handle* h : impl_->Idle) {
    curl_easy_cleanup(h->Curl);
    delete h;
  }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  // A line break in a header value would be sent as it stands and start a
  // header of its own, so the key is checked before anything is built.
  if (hasControlCharacter(req.APIKey)) {
    return Error("richiesta non inviata: la chiave API contiene caratteri di controllo");
  }
  bool post = req.Method == "POST";
  if (!post && req.Method != "GET") {
    return errorf("richiesta non inviata: metodo %.*s non gestito",
                  static_cast<int>(req.Method.size()), req.Method.data());
  }
  if (req.HasBody && !post) return Error("richiesta non inviata: GET con corpo");
  std::string url(req.URL);
  auto scheme = checkURL(url);
  if (!scheme) return scheme.error();

  // The headers of the first request go out again on every redirect.
  // curl drops a header whose value is empty or blank; "Name;" makes it
  // send the header with an empty value, which is what a blank key is on
  // the wire.
  bool blankKey = req.APIKey.find_first_not_of(' ') == std::string_view::npos;
  std::string keyHeader = blankKey ? "X-Api-Key;" : "X-Api-Key: " + std::string(req.APIKey);
  curl_slist* headers = curl_slist_append(nullptr, keyHeader.c_str());
  if (req.HasBody) headers = curl_slist_append(headers, "Content-Type: application/json");
  // Without this curl waits for "100 Continue" before sending larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  Handle* h = impl_->take();
  if (!h || !headers) {
    curl_slist_free_all(headers);
    if (h) impl_->giveBack(h);
    return Error("richiesta non inviata: memoria esaurita");
  }
  CURL* c = h->Curl;
  HttpResponse resp;
  BodySink sink{&resp.Body, req.ReadLimit};

  // Every option is set on each request, so nothing from the handle's
  // previous use leaks into this one.
  h->ErrorText[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->ErrorText);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The key must never travel in the clear once it went out over TLS.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // 0: 301/302/303 turn a POST into a GET without body; 307/308 keep both.
  curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, impl_->LimitMs);
  // No signals: the limit must work off the main thread and a dead peer
  // must not raise SIGPIPE (curl sends with MSG_NOSIGNAL).
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Proxy variables in the environment are ignored: connect directly.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, impl_->InsecureTLS ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, impl_->InsecureTLS ? 0L : 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tramello");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    // An empty view may have no data pointer; curl would then read stdin.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.empty() ? "" : req.Body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string detail = h->ErrorText;
  // The handle must not point at memory that dies with this call.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  impl_->giveBack(h);
  curl_slist_free_all(headers);

  if (rc == CURLE_WRITE_ERROR && sink.Capped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (!detail.empty() && detail != text) text += " (" + detail + ")";
    return Error(redact("richiesta fallita: " + text, req.APIKey));
  }
  resp.Status = status;
  return resp;
}
