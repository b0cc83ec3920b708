#include "uplink/report_flusher.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <thread>
#include <vector>

#include "support/local_service.h"
#include "support/report_fixture.h"
#include "uplink/service.h"

namespace {

using namespace std::chrono_literals;

void buffer(ReportState& st, const Report& r) { bufferReport(st, r, MonoClock::now()); }

TEST(ReportFlusher, NextFlushDeadline) {
  // Interval 30 s; the tick just handled was due at 30 s.
  struct Case {
    std::chrono::milliseconds workEnded, want;
  } cases[] = {
      {30001ms, 60s},              // a quick tick: the next grid point
      {59999ms, 60s}, {60s, 60s},  // one grid point passed during the work: taken at once
      {61s, 60s},     {95s, 90s},  // two passed: the later one is kept, 60 s dropped
      {120s, 120s},
  };
  const MonoClock::time_point t0;
  for (const Case& c : cases) {
    EXPECT_EQ(nextFlushDeadline(t0 + 30s, t0 + c.workEnded, 30s) - t0, c.want)
        << "work ended at " << c.workEnded.count() << " ms";
  }
}

// The flusher against the local HTTPS service, on the real clock.
class ReportFlusherTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> serviceArgs, std::chrono::milliseconds interval) {
    service_ = std::make_unique<LocalService>(std::move(serviceArgs));
    cfg_.ServerURL = service_->url();
    cfg_.APIKey = "chiave-di-prova";
    started_ = MonoClock::now();
    flusher_ = startDecodeFlusher(st_, client_, cfg_, interval);
  }

  // The bodies of the requests seen so far, after checking their form.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : service_->requests()) {
      EXPECT_EQ(r.Method, "POST");
      EXPECT_EQ(r.Path, "/api/reports");
      EXPECT_EQ(header(r, "X-API-Key"), "chiave-di-prova");
      EXPECT_EQ(header(r, "Content-Type"), "application/json");
      out.push_back(r.Body);
    }
    return out;
  }

  static std::string header(const RecordedRequest& r, const char* name) {
    for (const auto& [k, v] : r.Headers) {
      if (strcasecmp(k.c_str(), name) == 0) return v;
    }
    return "";
  }

  static std::string body(std::vector<Report> reports) { return reportsJson(reports); }

  ReportState st_;
  HttpClient client_{/*insecureTLS=*/true};
  Config cfg_;
  std::unique_ptr<LocalService> service_;
  MonoClock::time_point started_;  // just before the flusher started
  // Declared last: stopped before everything it borrows goes away.
  std::unique_ptr<ReportFlusher> flusher_;
};

TEST_F(ReportFlusherTest, SendsEverythingPendingOncePerTick) {
  buffer(st_, makeReport("K1ABC"));
  buffer(st_, makeReport("DL1XYZ", "40m"));
  start({}, 200ms);
  ASSERT_TRUE(service_->waitForRequests(1, 5s));
  {
    std::lock_guard lock(st_.repMu);
    EXPECT_TRUE(st_.repBuf.Reports.empty());
  }

  // Ticks with nothing pending send nothing.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(bodies(),
            std::vector<std::string>{body({makeReport("K1ABC"), makeReport("DL1XYZ", "40m")})});

  buffer(st_, makeReport("JA1AAA"));
  ASSERT_TRUE(service_->waitForRequests(2, 5s));
  EXPECT_EQ(bodies().back(), body({makeReport("JA1AAA")}));
}

TEST_F(ReportFlusherTest, RefusedBatchIsLost) {
  buffer(st_, makeReport("K1ABC"));
  start({"--answer", "/api/reports=500:guasto"}, 200ms);
  ASSERT_TRUE(service_->waitForRequests(1, 5s));
  buffer(st_, makeReport("DL1XYZ"));
  ASSERT_TRUE(service_->waitForRequests(2, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{body({makeReport("K1ABC")}), body({makeReport("DL1XYZ")})}));
}

TEST_F(ReportFlusherTest, TickDueDuringSlowUploadIsTakenWhenItEnds) {
  // Ticks at 2 s, 4 s, ...; the first upload lasts from 2 s to about 4.6 s.
  // The tick due at 4 s is taken as soon as it ends, not at 6 s. The steps
  // are wide so that a loaded machine cannot blur the two.
  buffer(st_, makeReport("K1ABC"));
  start({"--delay", "/api/reports=2600"}, 2000ms);
  ASSERT_TRUE(service_->waitForRequests(1, 10s));
  buffer(st_, makeReport("DL1XYZ"));
  ASSERT_TRUE(service_->waitForRequests(2, 10s));
  const auto second = MonoClock::now() - started_;
  EXPECT_GE(second, 4600ms);
  EXPECT_LT(second, 5700ms);
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{body({makeReport("K1ABC")}), body({makeReport("DL1XYZ")})}));
}

TEST(ReportFlusher, StopsAtOnceWhileWaiting) {
  ReportState st;
  HttpClient client(false);
  Config cfg;
  buffer(st, makeReport("K1ABC"));
  auto flusher = startDecodeFlusher(st, client, cfg);  // first tick in 30 s
  const auto started = MonoClock::now();
  flusher.reset();
  EXPECT_LT(MonoClock::now() - started, 5s);
  EXPECT_EQ(st.repBuf.Reports.size(), 1u);  // no tick was taken
}

}  // namespace
