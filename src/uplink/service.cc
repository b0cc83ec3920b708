// Placeholder until the service client lands.
#include "uplink/service.h"

Result<std::string> ping(HttpClient&, const Config&) { return Error("non ancora disponibile"); }
Result<std::string> postQSO(HttpClient&, const Config&, const QSO&) {
  return Error("non ancora disponibile");
}
std::string qsoJson(const QSO&) { return "{}"; }
