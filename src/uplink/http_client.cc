#include "uplink/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "uplink/redact.h"
#include "uplink/url_reference.h"

namespace {

// Idle handles kept beyond this are cleaned up; in the program at most two
// requests are ever in flight.
constexpr size_t kMaxIdleHandles = 4;
constexpr int kMaxRedirects = 10;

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
  Exchange(CURL* curl, size_t limit) : Curl(curl), Limit(limit) {}

  CURL* Curl = nullptr;
  size_t Limit = 0;  // body bytes kept
  std::string Body;
  long Status = 0;           // of the last status line; 0 before the first
  bool AwaitStatus = true;   // the next header line is a status line
  bool HeadersDone = false;  // the blank line after that status line came
  bool SawLocation = false;  // a Location header came after that status line
  std::string Location;      // the first one's value, trimmed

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
    x->SawLocation = false;
    x->Location.clear();
  } else if (x->HeadersDone) {
    // Trailers after a chunked body: of no interest.
  } else if (trimmed(line).empty()) {
    x->HeadersDone = true;
    // An interim answer: the real one follows.
    if (x->Status / 100 == 1) x->AwaitStatus = true;
  } else if (nameIs(line, "location") && !x->SawLocation) {
    // Of several, the first counts; an empty first one is no target.
    x->SawLocation = true;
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

// An absolute URL as it is sent, and what curl reads in it.
struct ParsedURL {
  std::string URL, Scheme;
  std::string Host;  // empty when curl finds none
};

// The scheme and host that libcurl's parser reads in the absolute URL
// `url`, with `flags` for curl_url_set; the error is the parser's reason.
Result<ParsedURL> parseURL(std::string url, unsigned flags) {
  CURLU* u = curl_url();
  if (!u) return Error("memoria esaurita");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), flags);
  ParsedURL out;
  auto get = [&](CURLUPart part, std::string& into) {
    char* text = nullptr;
    CURLUcode got = curl_url_get(u, part, &text, 0);
    if (got == CURLUE_OK) into = text;
    curl_free(text);
    return got;
  };
  if (rc == CURLUE_OK) rc = get(CURLUPART_SCHEME, out.Scheme);
  if (rc == CURLUE_OK) get(CURLUPART_HOST, out.Host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  out.URL = std::move(url);
  return out;
}

// `url` as the first request sends it, when it is an absolute http or
// https URL, or the reason it is not one. Checked on the whole view: a
// NUL must not make the URL end early. A blank or a byte above 0x7f in
// its path is escaped; its query goes as written, and a blank anywhere
// else is refused by the parser.
Result<ParsedURL> checkURL(std::string_view url) {
  if (hasControlCharacter(url)) return Error("URL non valido: contiene caratteri di controllo");
  auto parsed = parseURL(addEscapes(url, false), 0);
  if (!parsed) return errorf("URL non valido: %s", parsed.error().message().c_str());
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return errorf("URL non valido: schema %s non ammesso (solo http e https)",
                  parsed->Scheme.c_str());
  }
  return parsed;
}

// The host part of an RFC 3986 authority: without the user information
// and the port, an IPv6 address with its brackets.
std::string_view hostOf(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool sameHost(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Where the Location `location` of an answer to `from` leads, resolved by
// RFC 3986 in our own code: curl's parser only checks the result, and its
// host is kept only when it is the one RFC 3986 reads there, so that the
// request never goes to a host that the Location does not name. The
// fragment is dropped: it never reaches the request line.
Result<ParsedURL> locationTarget(const std::string& from, std::string_view location) {
  if (hasControlCharacter(location)) return Error("contiene caratteri di controllo");
  std::string target = resolveReference(from, addEscapes(location, true));
  target.resize(std::min(target.find('#'), target.size()));
  // Any scheme is parsed, so that a refused one is refused as such.
  auto parsed = parseURL(target, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return parsed;
  auto authority = splitReference(parsed->URL).Authority;
  if (!authority || !sameHost(hostOf(*authority), parsed->Host)) parsed->Host.clear();
  return parsed;
}

Error transportError(CURLcode rc, const std::string& detail) {
  std::string text = curl_easy_strerror(rc);
  if (!detail.empty() && detail != text) text += " (" + detail + ")";
  return Error("richiesta fallita: " + text);
}

// One request of a redirect chain.
struct Hop {
  std::string URL;
  bool Https = false;
  bool Post = false;  // a POST carries the body; a GET carries none
};

// The first request of a chain, or why it cannot be built.
Result<Hop> firstHop(const HttpRequest& req) {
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
  auto url = checkURL(req.URL);
  if (!url) return url.error();
  return Hop{std::move(url->URL), url->Scheme == "https", post};
}

struct FreeHeaderList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, FreeHeaderList>;

// Adds `line` to `list`; false, with `list` as it was, when memory runs out.
bool append(HeaderList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  // Appending to a list gives back its head; only an empty list gets a new one.
  if (!list) list.reset(grown);
  return true;
}

// The headers of the first request, which every hop sends again, a GET
// after a 301, 302 or 303 too: the key, and Content-Type for a POST.
// Nothing when memory runs out.
HeaderList firstHeaders(std::string_view key, bool post) {
  // curl drops a header whose value is empty or blank; "Name;" makes it
  // send the header with an empty value, which is what a blank key is on
  // the wire. "Expect:" keeps curl from waiting for "100 Continue" before
  // sending larger bodies.
  bool blankKey = key.find_first_not_of(' ') == std::string_view::npos;
  std::string keyHeader = blankKey ? "X-Api-Key;" : "X-Api-Key: " + std::string(key);
  HeaderList list;
  bool ok = append(list, keyHeader.c_str()) && append(list, "Expect:") &&
            (!post || append(list, "Content-Type: application/json"));
  if (!ok) list.reset();
  return list;
}

// Body bytes to read for `req`. A key in the answer is replaced before the
// body is cut, so enough is read that a key across the limit is still
// found whole.
size_t readLimit(const HttpRequest& req) {
  size_t limit = req.ReadLimit;
  if (limit > 0 && req.APIKey.size() >= kMinRedactedKey) limit += req.APIKey.size() - 1;
  return limit;
}

// What is left of the chain's time limit for its next request, or the
// time-out when nothing is: every hop draws on the same limit.
Result<std::chrono::milliseconds> timeLeft(MonoClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonoClock::now());
  if (left.count() <= 0) return transportError(CURLE_OPERATION_TIMEDOUT, "");
  return left;
}

// The final answer, whatever went wrong after its status line.
HttpResponse finalAnswer(Exchange& x, const HttpRequest& req) {
  std::string body = redactKey(std::move(x.Body), req.APIKey);
  if (body.size() > req.ReadLimit) body.resize(req.ReadLimit);
  return HttpResponse{x.Status, std::move(body)};
}

// Why a request that brought neither an answer nor a redirect failed.
Error failureBeforeAnswer(CURLcode rc, const char* errorText) {
  if (rc == CURLE_OK) return Error("richiesta fallita: risposta senza riga di stato");
  return transportError(rc, errorText);
}

// The next request of a chain, or the failure that ends it.
using Step = std::variant<Hop, HttpResult>;

// The request that follows `from`, whose exchange `x` is a redirect to be
// followed and the chain's redirect number `redirects` (from 0). 301, 302
// and 303 turn it into a GET without body, 307 and 308 keep method and
// body; once a request went over https, only https is followed.
Step nextHop(const Hop& from, const Exchange& x, int redirects) {
  if (redirects == kMaxRedirects) {
    return HttpResult::redirectLoop(Error("richiesta fallita: troppi rinvii (più di 10)"));
  }
  auto to = locationTarget(from.URL, x.Location);
  if (!to) {
    return HttpResult::noAnswer(
        errorf("richiesta fallita: rinvio a un URL non valido (%s)", to.error().message().c_str()));
  }
  // The key must never travel in the clear once it went out over TLS.
  if (to->Scheme != "https" && (from.Https || to->Scheme != "http")) {
    return HttpResult::noAnswer(
        Error(from.Https ? "richiesta fallita: rinvio non ammesso (da https solo verso https)"
                         : "richiesta fallita: rinvio non ammesso (solo verso http e https)"));
  }
  if (to->Host.empty()) {
    return HttpResult::noAnswer(
        Error("richiesta fallita: rinvio a un URL non valido (host assente o ambiguo)"));
  }
  bool toGet = x.Status == 301 || x.Status == 302 || x.Status == 303;
  return Hop{std::move(to->URL), to->Scheme == "https", from.Post && !toGet};
}

// Error texts are built without the key; this is the last guard.
HttpResult withoutKey(HttpResult r, std::string_view key) {
  if (r) return r;
  Error e(redactKey(r.error().message(), key));
  if (r.tooManyRedirects()) return HttpResult::redirectLoop(std::move(e));
  return r.built() ? HttpResult::noAnswer(std::move(e)) : HttpResult::notBuilt(std::move(e));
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
    // The handle must not point at memory that dies with the request.
    curl_easy_setopt(h->Curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h->Curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h->Curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h->Curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h->Curl, CURLOPT_ERRORBUFFER, nullptr);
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

  // Sets every option of `h` for `hop`, with `left` of the time limit, so
  // that nothing from the handle's previous use leaks into this request.
  void prepare(Handle& h, const Hop& hop, std::chrono::milliseconds left, curl_slist* headers,
               std::string_view body, Exchange& x) const {
    CURL* c = h.Curl;
    h.ErrorText[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.ErrorText);
    curl_easy_setopt(c, CURLOPT_URL, hop.URL.c_str());
    // The path goes out as given: "/x/../api/ping" is not "/api/ping".
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, hop.Https ? "https" : "http,https");
    // Redirects are followed by send, where only the five redirect codes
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
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, InsecureTLS ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, InsecureTLS ? 0L : 2L);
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
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, hop.Post ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, hop.Post ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (hop.Post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // An empty view may have no data pointer; curl would then read stdin.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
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
  const auto deadline = MonoClock::now() + impl_->Limit;
  auto first = firstHop(req);
  if (!first) return HttpResult::notBuilt(first.error());
  HeaderList headers = firstHeaders(req.APIKey, first->Post);
  Handle* h = headers ? impl_->take() : nullptr;
  if (!h) return HttpResult::notBuilt(Error("richiesta non inviata: memoria esaurita"));

  const size_t limit = readLimit(req);
  Hop hop = std::move(*first);
  HttpResult result = HttpResult::noAnswer(Error(""));
  for (int redirects = 0;; ++redirects) {
    auto left = timeLeft(deadline);
    if (!left) {
      result = HttpResult::noAnswer(left.error());
      break;
    }
    Exchange x(h->Curl, limit);
    impl_->prepare(*h, hop, *left, headers.get(), req.Body, x);
    CURLcode rc = curl_easy_perform(h->Curl);
    if (x.answered()) {
      result = finalAnswer(x, req);
      break;
    }
    if (!x.redirects()) {
      result = HttpResult::noAnswer(failureBeforeAnswer(rc, h->ErrorText));
      break;
    }
    auto next = nextHop(hop, x, redirects);
    if (auto* failed = std::get_if<HttpResult>(&next)) {
      result = std::move(*failed);
      break;
    }
    hop = std::get<Hop>(std::move(next));
  }
  impl_->giveBack(h);
  return withoutKey(std::move(result), req.APIKey);
}
