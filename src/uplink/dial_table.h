#pragma once

// The dial frequency of each radio program: several instances of the radio
// program may send to one port (two radios on two bands), and each
// datagram's header names its sender. A Decode is heard on its own
// sender's dial.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The dial frequency of the last valid Status from each sender id (the
// header's id, as bytes). At most 32 ids: a Status from a 33rd forgets the
// id whose last Status is oldest. Only a Status creates or refreshes an
// entry. Not thread-safe: the main thread owns it.
class DialTable {
 public:
  static constexpr size_t kMaxSenders = 32;

  // Records the dial frequency of a valid Status from `id`.
  void noteStatus(std::string_view id, uint64_t dialHz);

  // The dial frequency of the last valid Status from `id`, or 0 when it
  // has sent none (or was forgotten). The id seen last is found first.
  uint64_t dialFor(std::string_view id);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    uint64_t dialHz = 0;
    uint64_t lastStatus = 0;  // order of the Status: larger is newer
  };
  // The entry of id, or -1.
  int find(std::string_view id) const;

  std::vector<Entry> entries_;
  uint64_t statuses_ = 0;  // Status messages noted so far
  int last_ = -1;          // entry of the id seen last, or -1
};
