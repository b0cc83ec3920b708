#include "uplink/report_buffer.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <thread>
#include <vector>

#include "support/local_service.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;

// The injected monotonic clock: tests set it, bufferReport reads it.
MonoClock::time_point fakeNow;
MonoClock::time_point readFakeNow() { return fakeNow; }

const MonoClock::time_point kStart = MonoClock::time_point() + 1000h;

Report makeReport(std::string call, std::string band = "20m") {
  Report r;
  r.Call = std::move(call);
  r.Grid = "FN42";
  r.Band = std::move(band);
  r.FreqMHz = 14.075512;
  r.SNR = -12;
  r.CQ = true;
  return r;
}

std::vector<std::string> calls(const ReportList& reports) {
  std::vector<std::string> out;
  for (const Report& r : reports) out.push_back(r.Call);
  return out;
}

TEST(ReportBuffer, DropsRepeatsOfCallAndBandWithinFiveMinutes) {
  struct Step {
    std::chrono::milliseconds at;  // after kStart
    const char* call;
    const char* band;
    bool buffered;
  } steps[] = {
      {0s, "K1ABC", "20m", true},        {10s, "K1ABC", "20m", false},
      {40s, "K1ABC", "40m", true},  // another band is another key
      {299999ms, "K1ABC", "20m", false}, {300s, "K1ABC", "20m", true},  // the window is strict
      {310s, "K1ABC", "20m", false},                                    // and starts again at 300 s
      {310s, "k1abc", "20m", true},                                     // case matters
      {339999ms, "K1ABC", "40m", false}, {340s, "K1ABC", "40m", true},
      {10000s, "K1ABC", "20m", true},
  };
  // Forgetting old keys before every report must change nothing.
  for (bool prune : {false, true}) {
    SCOPED_TRACE(prune ? "pruned" : "not pruned");
    ReportState st;
    st.now = readFakeNow;
    for (const Step& s : steps) {
      fakeNow = kStart + s.at;
      if (prune) pruneReportKeys(st);
      size_t before = st.repBuf.size();
      bufferReport(st, makeReport(s.call, s.band));
      EXPECT_EQ(st.repBuf.size() - before, s.buffered ? 1u : 0u)
          << s.call << "|" << s.band << " at " << s.at.count() << " ms";
    }
    if (prune) {
      EXPECT_EQ(st.repLast.size(), 1u);  // only the key heard at 10000 s
    }
  }
}

TEST(ReportBuffer, KeepsNewest400InArrivalOrder) {
  ReportState st;
  st.now = readFakeNow;
  fakeNow = kStart;
  std::vector<std::string> want;
  for (int i = 0; i < 450; ++i) {
    std::string call = "S" + std::to_string(i);
    bufferReport(st, makeReport(call));
    if (i >= 50) want.push_back(call);
  }
  EXPECT_EQ(calls(st.repBuf), want);

  // A station pushed out by the limit keeps its window.
  fakeNow = kStart + 299s;
  bufferReport(st, makeReport("S0"));
  EXPECT_EQ(st.repBuf.back().Call, "S449");
}

TEST(ReportBuffer, ViewsAndLongKeysShareTheWindow) {
  ReportState st;
  st.now = readFakeNow;
  fakeNow = kStart;
  // A key longer than any parsed report's goes another way; it must still
  // be one key.
  const std::string longCall(100, 'K');
  bufferReport(st, makeReport(longCall));
  bufferReport(st, makeReport(longCall));
  const ReportView view{.Call = "DL1XYZ", .Grid = "JO62", .Band = "40m", .SNR = 5};
  bufferReport(st, view);
  bufferReport(st, makeReport("DL1XYZ", "40m"));  // the view's key
  bufferReport(st, ReportView{.Call = longCall, .Grid = "", .Band = "20m"});
  EXPECT_EQ(calls(st.repBuf), (std::vector<std::string>{longCall, "DL1XYZ"}));
  EXPECT_EQ(st.repBuf.back().Grid, "JO62");
  EXPECT_EQ(st.repBuf.back().Band, "40m");
  EXPECT_EQ(st.repBuf.back().SNR, 5);
  EXPECT_EQ(st.repLast.count(longCall + "|20m"), 1u);
}

TEST(ReportBuffer, JsonBody) {
  Report a = makeReport("K1ABC");
  Report b{.Call = "DL1XYZ", .Grid = "", .Band = "6m", .FreqMHz = 50, .SNR = 3, .CQ = false};
  EXPECT_EQ(
      reportsJson({a, b}),
      R"({"reports":[)"
      R"({"call":"K1ABC","grid":"FN42","band":"20m","freqMHz":14.075512,"snr":-12,"cq":true},)"
      R"({"call":"DL1XYZ","grid":"","band":"6m","freqMHz":50,"snr":3,"cq":false}]})");
  EXPECT_EQ(reportsJson({}), R"({"reports":[]})");
}

TEST(ReportBuffer, FeedDecodePacket) {
  ReportState st;
  auto feed = [&st](const std::vector<uint8_t>& datagram) { feedDecodePacket(st, datagram); };

  // Before any Status the dial is 0 and an audio offset is on no band.
  feed(decodeDatagram({}));
  EXPECT_TRUE(st.repBuf.empty());

  feed(statusDatagram({.DialHz = 14074000}));
  EXPECT_EQ(st.currentDialHz.load(), 14074000u);
  feed(decodeDatagram({}));                                // CQ K1ABC FN42, 1512 Hz, -12 dB
  feed(decodeDatagram({}));                                // a repeat within the window
  feed({0xAD, 0xBC, 0xCB, 0xDA, 0, 0, 0, 3, 0, 0, 0, 2});  // a Decode cut short
  ASSERT_EQ(st.repBuf.size(), 1u);
  const Report& r = st.repBuf.front();
  EXPECT_EQ(r.Call, "K1ABC");
  EXPECT_EQ(r.Grid, "FN42");
  EXPECT_EQ(r.Band, "20m");
  EXPECT_DOUBLE_EQ(r.FreqMHz, 14.075512);
  EXPECT_EQ(r.SNR, -12);
  EXPECT_TRUE(r.CQ);

  // A Status cut short keeps the last dial frequency.
  std::vector<uint8_t> cut = statusDatagram({.DialHz = 7074000, .Rest = false});
  cut.pop_back();
  feed(cut);
  EXPECT_EQ(st.currentDialHz.load(), 14074000u);

  // With reports off, Status still moves the dial and Decodes are ignored.
  ReportState off;
  off.reportAll = false;
  feedDecodePacket(off, statusDatagram({.DialHz = 7074000}));
  feedDecodePacket(off, decodeDatagram({}));
  EXPECT_EQ(off.currentDialHz.load(), 7074000u);
  EXPECT_TRUE(off.repBuf.empty());
  EXPECT_TRUE(off.repLast.empty());
}

TEST(ReportBuffer, NextFlushDeadline) {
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
class DecodeFlusherTest : public ::testing::Test {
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

  static std::string body(std::vector<Report> reports) {
    return reportsJson(ReportList(reports.begin(), reports.end()));
  }

  ReportState st_;
  HttpClient client_{/*insecureTLS=*/true};
  Config cfg_;
  std::unique_ptr<LocalService> service_;
  MonoClock::time_point started_;  // just before the flusher started
  // Declared last: stopped before everything it borrows goes away.
  std::unique_ptr<DecodeFlusher> flusher_;
};

TEST_F(DecodeFlusherTest, SendsEverythingPendingOncePerTick) {
  bufferReport(st_, makeReport("K1ABC"));
  bufferReport(st_, makeReport("DL1XYZ", "40m"));
  start({}, 200ms);
  ASSERT_TRUE(service_->waitForRequests(1, 5s));
  {
    std::lock_guard lock(st_.repMu);
    EXPECT_TRUE(st_.repBuf.empty());
  }

  // Ticks with nothing pending send nothing.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(bodies(),
            std::vector<std::string>{body({makeReport("K1ABC"), makeReport("DL1XYZ", "40m")})});

  bufferReport(st_, makeReport("JA1AAA"));
  ASSERT_TRUE(service_->waitForRequests(2, 5s));
  EXPECT_EQ(bodies().back(), body({makeReport("JA1AAA")}));
}

TEST_F(DecodeFlusherTest, RefusedBatchIsLost) {
  bufferReport(st_, makeReport("K1ABC"));
  start({"--answer", "/api/reports=500:guasto"}, 200ms);
  ASSERT_TRUE(service_->waitForRequests(1, 5s));
  bufferReport(st_, makeReport("DL1XYZ"));
  ASSERT_TRUE(service_->waitForRequests(2, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{body({makeReport("K1ABC")}), body({makeReport("DL1XYZ")})}));
}

TEST_F(DecodeFlusherTest, TickDueDuringSlowUploadIsTakenWhenItEnds) {
  // Ticks at 2 s, 4 s, ...; the first upload lasts from 2 s to about 4.6 s.
  // The tick due at 4 s is taken as soon as it ends, not at 6 s. The steps
  // are wide so that a loaded machine cannot blur the two.
  bufferReport(st_, makeReport("K1ABC"));
  start({"--delay", "/api/reports=2600"}, 2000ms);
  ASSERT_TRUE(service_->waitForRequests(1, 10s));
  bufferReport(st_, makeReport("DL1XYZ"));
  ASSERT_TRUE(service_->waitForRequests(2, 10s));
  const auto second = MonoClock::now() - started_;
  EXPECT_GE(second, 4600ms);
  EXPECT_LT(second, 5700ms);
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{body({makeReport("K1ABC")}), body({makeReport("DL1XYZ")})}));
}

TEST(DecodeFlusher, StopsAtOnceWhileWaiting) {
  ReportState st;
  HttpClient client(false);
  Config cfg;
  bufferReport(st, makeReport("K1ABC"));
  auto flusher = startDecodeFlusher(st, client, cfg);  // first tick in 30 s
  const auto started = MonoClock::now();
  flusher.reset();
  EXPECT_LT(MonoClock::now() - started, 5s);
  EXPECT_EQ(st.repBuf.size(), 1u);  // no tick was taken
}

}  // namespace
