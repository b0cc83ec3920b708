// Placeholder until the service client lands.
#include "uplink/http_client.h"

struct HttpClient::Impl {};
HttpClient::HttpClient(bool, std::chrono::milliseconds) {}
HttpClient::~HttpClient() = default;
Result<HttpResponse> HttpClient::send(const HttpRequest&) { return Error("non ancora disponibile"); }
