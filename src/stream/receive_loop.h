#pragma once

// The receive loop: reads the radio program's datagrams in batches and
// sends each, by the type in its header, to exactly one place: Status to
// its program's dial frequency and station, Decode to the reception reports
// (unless its program is another station's), QSO Logged
// to the contact path; anything else, cut short or not the protocol's, to
// nothing. Every datagram whose header can be read also tells the radio
// programs' table, with its sender's id and address, that this sender is
// alive, or with a Close that it is exiting.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "protocol/qso_logged.h"

// The handlers' rooms: stream/forwarding.h, stream/radio_programs.h and
// uplink/report_buffer.h.
class Forwarder;
class RadioPrograms;
struct RadioProgram;
struct ReportState;

// One datagram as read: its bytes, cut to the buffer, the address it came
// from, and when its batch arrived. Bytes and From view the batch's buffers
// and live until the next read.
struct Datagram {
  std::span<const uint8_t> Bytes;
  const sockaddr* From = nullptr;  // the sender; null when not known
  socklen_t FromLen = 0;
  MonoClock::time_point At;
};

// Where the receive loop sends what it reads: one handler per message type
// that leaves the protocol layer, and the flag the set-up checks read. A new
// message type is one more field here and one more case in the dispatch.
struct DatagramHandlers {
  // Decode messages: the reports.
  ReportState& Reports;
  // Hears every datagram with a readable header, of any type: its sender's
  // id and address, whether it is a Close, and when it arrived; keeps each
  // program's dial from its Status messages. A plain reference rather than
  // a function, since every datagram goes there: its fast path inlines.
  RadioPrograms& Programs;
  // A QSO Logged message's contact, with its program's entry (null when
  // not followed), valid for the call. Runs on the receive thread, so the
  // datagrams after it wait until it returns.
  std::function<void(const QSO&, const Datagram&, const RadioProgram*)> OnContact;
  // Raised once a datagram of any kind has been read; other threads may
  // read it. May be null.
  std::atomic<bool>* Arrived = nullptr;
  // With forward_to, every batch passes here: what came back through a
  // loop is dropped before anything is handled, and the rest is sent on
  // to the targets once handled, so that a target's answer finds its
  // program's address in the table. Null without forward_to.
  Forwarder* Forward = nullptr;
};

// Handles one datagram (see above). Returns true when a handler ran that
// may have taken long (a contact), so that the caller reads its clock
// again. Main thread.
bool dispatchDatagram(DatagramHandlers& h, const Datagram& d);

// The buffers of one read: 32 datagrams of 8192 bytes, made once (32 drain
// a full queue 8 % faster than 16). The buffers are left as they are: pages
// that no datagram reaches are never touched.
struct DatagramBatch {
  static constexpr size_t kBatch = 32;
  static constexpr size_t kDatagramBuffer = 8192;
  std::array<std::array<uint8_t, kDatagramBuffer>, kBatch> Bufs;
  std::array<iovec, kBatch> Iov;
  std::array<sockaddr_storage, kBatch> From;
  std::array<mmsghdr, kBatch> Msgs;
  DatagramBatch();
};

// One read of up to 16 datagrams from `fd`, blocking until the first
// arrives, each handled as receiveLoop does. Returns how many were read, or
// -errno when the read failed (nothing logged). Main thread.
int receiveBatch(int fd, DatagramBatch& batch, DatagramHandlers& h);

// Reads up to 16 datagrams at a time from `fd`, each cut to 8192 bytes with
// its sender's address, and hands them to `h` strictly in arrival order.
// Logs "errore lettura UDP: %s" for a failed read; returns when a read
// fails with anything but a time-out. Main thread.
void receiveLoop(int fd, DatagramHandlers& h);
