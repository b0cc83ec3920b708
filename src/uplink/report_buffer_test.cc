#include "uplink/report_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/report_fixture.h"

namespace {

using namespace std::chrono_literals;

const MonoClock::time_point kStart = MonoClock::time_point() + 1000h;

std::vector<std::string> calls(const ReportList& reports) {
  std::vector<std::string> out;
  for (const Report& r : reports) out.push_back(r.Call);
  return out;
}

ReportList take(ReportState& st) {
  ReportList batch;
  takePendingReports(st, batch);
  return batch;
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
  ReportState st;
  for (const Step& s : steps) {
    EXPECT_EQ(bufferReport(st, makeReport(s.call, s.band), kStart + s.at), s.buffered)
        << s.call << "|" << s.band << " at " << s.at.count() << " ms";
  }
  EXPECT_EQ(calls(take(st)),
            (std::vector<std::string>{"K1ABC", "K1ABC", "K1ABC", "k1abc", "K1ABC", "K1ABC"}));
}

TEST(ReportBuffer, KeepsNewest400InArrivalOrder) {
  ReportState st;
  // Twice, so that the second round runs on the storage the first handed
  // back, and the ring starts anew after a take.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto at = kStart + round * 1000s;
    std::vector<std::string> want;
    for (int i = 0; i < 450; ++i) {
      std::string call = "S" + std::to_string(i);
      bufferReport(st, makeReport(call), at);
      if (i >= 50) want.push_back(call);
    }
    // A station pushed out by the limit keeps its window.
    EXPECT_FALSE(bufferReport(st, makeReport("S0"), at + 299s));
    EXPECT_EQ(calls(take(st)), want);
    EXPECT_TRUE(take(st).empty());

    bufferReport(st, makeReport("A" + std::to_string(round)), at);
    EXPECT_EQ(calls(take(st)), std::vector<std::string>{"A" + std::to_string(round)});
  }
}

TEST(ReportBuffer, ViewsAndReportsShareTheWindow) {
  ReportState st;
  // A key longer than any parsed report's, or a band outside the plan,
  // goes another way; each must still be one key.
  const std::string longCall(100, 'K');
  EXPECT_TRUE(bufferReport(st, makeReport(longCall), kStart));
  EXPECT_FALSE(bufferReport(st, makeReport(longCall), kStart));
  EXPECT_TRUE(bufferReport(st, makeReport("K1ABC", "70cm"), kStart));
  EXPECT_FALSE(bufferReport(st, makeReport("K1ABC", "70cm"), kStart + 299s));
  const ReportView view{.Call = "DL1XYZ", .Grid = "JO62", .Band = "40m", .SNR = 5};
  EXPECT_TRUE(bufferReport(st, view, kStart));
  EXPECT_FALSE(bufferReport(st, makeReport("DL1XYZ", "40m"), kStart));  // the view's key
  EXPECT_TRUE(
      bufferReport(st, ReportView{.Call = longCall, .Grid = "", .Band = "20m"}, kStart + 300s));
  ReportList got = take(st);
  EXPECT_EQ(calls(got), (std::vector<std::string>{longCall, "K1ABC", "DL1XYZ", longCall}));
  EXPECT_EQ(got[2].Grid, "JO62");
  EXPECT_EQ(got[2].Band, "40m");
  EXPECT_EQ(got[2].SNR, 5);
}

TEST(ReportBuffer, DecodesTakeTheirProgramsDial) {
  ReportState st;
  const DecodeMessage cq{.SNR = -12, .DeltaHz = 1512, .Text = "CQ K1ABC FN42"};
  // Before any Status the dial is 0 and an audio offset is on no band.
  feedDecodePacket(st, 0, cq, kStart);
  EXPECT_TRUE(take(st).empty());

  feedDecodePacket(st, 14074000, cq, kStart);
  feedDecodePacket(st, 14074000, cq, kStart + 1s);  // a repeat within the window
  ReportList got = take(st);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Call, "K1ABC");
  EXPECT_EQ(got[0].Grid, "FN42");
  EXPECT_EQ(got[0].Band, "20m");
  EXPECT_DOUBLE_EQ(got[0].FreqMHz, 14.075512);
  EXPECT_EQ(got[0].SNR, -12);
  EXPECT_TRUE(got[0].CQ);

  // With reports off, Decodes are ignored.
  ReportState off;
  off.reportAll = false;
  feedDecodePacket(off, 7074000, cq, kStart);
  EXPECT_TRUE(take(off).empty());
  EXPECT_EQ(off.repLast.size(), 0u);
}

}  // namespace
