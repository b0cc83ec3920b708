// Placeholder until the report path lands.
#include "uplink/report_buffer.h"

struct DecodeFlusher::Impl {};
DecodeFlusher::DecodeFlusher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DecodeFlusher::~DecodeFlusher() = default;
void feedDecodePacket(ReportState&, std::span<const uint8_t>) {}
void bufferReport(ReportState&, const Report&) {}
std::string reportsJson(const std::vector<Report>&) { return "{}"; }
void postReports(HttpClient&, const Config&, const std::vector<Report>&) {}
std::unique_ptr<DecodeFlusher> startDecodeFlusher(ReportState&, HttpClient&, const Config&,
                                                  std::chrono::milliseconds) {
  return std::make_unique<DecodeFlusher>(std::make_unique<DecodeFlusher::Impl>());
}
