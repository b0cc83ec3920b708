#include "stream/receive_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "stream/radio_programs.h"
#include "uplink/report_buffer.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;

const MonoClock::time_point kStart = MonoClock::time_point() + 1000h;

ReportList take(ReportState& st) {
  ReportList batch;
  takePendingReports(st, batch);
  return batch;
}

uint64_t dialOf(const RadioPrograms& programs, const std::string& id) {
  RadioProgram p;
  return programs.find(id, p) ? p.DialHz : 0;
}

std::vector<uint8_t> decodeOf(const std::string& call) {
  DecodeFields f;
  f.Message = "CQ " + call + " FN42";
  return decodeDatagram(f);
}

// Each datagram goes to the one place its type names, and nowhere else.
TEST(ReceiveLoop, DispatchesEachDatagramByItsHeader) {
  ReportState st;
  RadioPrograms programs(1min);
  std::optional<QSO> contact;
  DatagramHandlers h{
      .Reports = st,
      .Programs = programs,
      .OnContact = [&](const QSO& q, const Datagram&, const RadioProgram*) { contact = q; }};
  // The contact a datagram hands over, if any.
  auto dispatch = [&](const std::vector<uint8_t>& d) {
    contact.reset();
    bool slow = dispatchDatagram(h, Datagram{.Bytes = d, .At = kStart});
    EXPECT_EQ(slow, contact.has_value());
    return contact;
  };

  EXPECT_FALSE(dispatch(decodeOf("K1ABC")));  // dial 0: on no band yet
  EXPECT_TRUE(take(st).empty());
  EXPECT_FALSE(dispatch(statusDatagram({.DialHz = 14074000})));
  EXPECT_EQ(dialOf(programs, "tramello_send"), 14074000u);

  std::vector<uint8_t> cutStatus = statusDatagram({.DialHz = 7074000, .Rest = false});
  cutStatus.pop_back();
  EXPECT_FALSE(dispatch(cutStatus));
  EXPECT_EQ(dialOf(programs, "tramello_send"),
            14074000u);  // a Status cut short changes nothing

  EXPECT_FALSE(dispatch(decodeOf("K1ABC")));
  EXPECT_EQ(take(st).size(), 1u);

  auto qso = dispatch(qsoLoggedDatagram({}));
  ASSERT_TRUE(qso);
  EXPECT_EQ(qso->Call, "K1ABC");
  EXPECT_TRUE(take(st).empty());

  // Foreign, empty, cut or unknown: nothing anywhere.
  WireWriter unknown;
  unknown.header(12).text("whatever");
  std::vector<uint8_t> cutDecode = decodeOf("DL1XYZ");
  cutDecode.resize(20);
  for (const std::vector<uint8_t>& d :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
        unknown.bytes, cutDecode}) {
    EXPECT_FALSE(dispatch(d));
  }
  EXPECT_TRUE(take(st).empty());
  EXPECT_EQ(dialOf(programs, "tramello_send"), 14074000u);
}

// Every datagram with a readable header names its sender, whatever its
// type; a Close says so and goes nowhere else.
TEST(ReceiveLoop, EveryReadableHeaderNamesItsSender) {
  ReportState st;
  int contacts = 0;
  RadioPrograms programs(std::chrono::seconds(1));
  DatagramHandlers h{
      .Reports = st,
      .Programs = programs,
      .OnContact = [&](const QSO&, const Datagram&, const RadioProgram*) { ++contacts; }};
  auto headerOnly = [](uint32_t type, const std::string& id) {
    WireWriter w;
    w.header(type, id);
    return w.bytes;
  };
  std::vector<uint8_t> cutHeader = headerOnly(0, "rig2");
  cutHeader.pop_back();
  for (const std::vector<uint8_t>& d : {
           headerOnly(0, "rig1"),  // a Heartbeat
           headerOnly(6, "rig1"),  // a Close
           statusDatagram({.Id = "rig2"}),
           qsoLoggedDatagram({}),
           headerOnly(99, "rig3"),  // a type nothing reads
           cutHeader,
           std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       }) {
    dispatchDatagram(h, Datagram{.Bytes = d, .At = kStart});
  }
  // What the check then says names each sender heard, and only those.
  std::vector<std::string> heard;
  for (const std::string& line : programs.tick(kStart + 2s, std::chrono::system_clock::now())) {
    if (line == "[stato] Programma radio chiuso: rig1") {
      heard.push_back("rig1 close");
    } else if (line.starts_with("ATTENZIONE: il programma radio ")) {
      std::string_view rest = std::string_view(line).substr(31);
      heard.emplace_back(rest.substr(0, rest.find(' ')));
    } else {
      heard.push_back("? " + line);
    }
  }
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"rig1 close", "rig2", "rig3", "tramello_send"}));
  EXPECT_EQ(contacts, 1);
  EXPECT_TRUE(take(st).empty());
}

// More datagrams than one batch, contacts among them: each contact is
// forwarded after every datagram before it and before any after it, and a
// datagram longer than the buffer is handled as its first 8192 bytes.
TEST(ReceiveLoop, HandlesBatchesInArrivalOrder) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  const int rx = sv[0], tx = sv[1];
  int size = 1 << 20;
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  std::vector<std::vector<uint8_t>> datagrams = {statusDatagram({})};
  std::vector<std::string> want;  // what each contact finds pending, then its call
  std::string pending;
  for (int i = 0; i < 40; ++i) {
    std::string call = "K" + std::to_string(i % 10) + "AB" + std::string(1, char('A' + i / 10));
    datagrams.push_back(decodeOf(call));
    pending += call + " ";
    if (i % 7 == 6) {
      QSOLoggedFields f;
      f.DxCall = "Q" + std::to_string(i);
      // Padded past the buffer: the contact's fields all lie in the first
      // 8192 bytes, and the cut tail is never read.
      f.Rest = true;
      f.MyCall = std::string(9000, 'X');
      datagrams.push_back(qsoLoggedDatagram(f));
      want.push_back(pending + "| " + *f.DxCall);
      pending.clear();
    }
  }
  for (const auto& d : datagrams) {
    ASSERT_EQ(send(tx, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }

  ReportState st;
  RadioPrograms programs(1min);
  std::vector<std::string> got;
  DatagramHandlers h{.Reports = st,
                     .Programs = programs,
                     .OnContact = [&](const QSO& qso, const Datagram&, const RadioProgram*) {
                       std::string seen;
                       for (const Report& r : take(st)) seen += r.Call + " ";
                       got.push_back(seen + "| " + qso.Call);
                       // The read after the last contact fails, which ends the loop.
                       if (got.size() == want.size()) close(rx);
                     }};
  receiveLoop(rx, h);
  EXPECT_EQ(got, want);

  close(tx);
}

}  // namespace
