#pragma once

// The repeat filter of the reception reports: a station is reported at most
// once per band every 300 s. It belongs to the main thread, which alone
// calls it, so a decode that repeats a station takes no lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

inline constexpr auto kReportWindow = std::chrono::seconds(300);

// `repLast`: for each call and band, when a report of it was last
// accepted. Case matters in both. Keys whose window has passed are
// forgotten a few table slots at a time as new keys arrive, so the table
// holds about the stations of the last five minutes and no call ever
// sweeps it whole. Not thread-safe: one thread owns it.
class DuplicateFilter {
 public:
  DuplicateFilter();

  // True when call and band were not accepted in the 300 s before `now`
  // (strictly less than 300 s ago drops them); then `now` is recorded for
  // them. Allocates only when a new key makes the table grow.
  // `bandIndex` is band's place in the plan when the caller knows it, or
  // -1 to have it looked up.
  bool accept(std::string_view call, std::string_view band, MonoClock::time_point now,
              int bandIndex = -1);

  // The keys held, forgotten ones not yet swept included.
  size_t size() const { return count_ + long_.size(); }

 private:
  // The rule: two reports are the same station when their calls are the
  // same bytes and their bands the same, and the packing must keep every
  // such pair apart (DuplicateFilter.CallsOfEveryLengthAreDistinctKeys
  // states it for a call and all its prefixes).
  // A call of up to 12 bytes and a band of the plan, packed: bytes 0 to 7
  // of the call in `lo`; bytes 8 to 11 in the low half of `hi`, then the
  // call's length and the band's place in the plan plus one, so that no
  // key is all zeros, which marks an empty slot. Every parsed report fits.
  struct Key {
    uint64_t lo = 0, hi = 0;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    int64_t acceptedNs = 0;  // on MonoClock
  };

  size_t home(const Key& k) const;
  bool acceptPacked(const Key& k, int64_t nowNs);
  bool acceptLong(std::string_view call, std::string_view band, int64_t nowNs);
  // Forgets the expired keys among the next few slots after the cursor.
  void sweep(int64_t nowNs);
  void erase(size_t at);
  void grow();

  std::vector<Slot> slots_;  // open addressing, linear probing
  size_t mask_ = 0;          // slots_.size() - 1, a power of two less one
  int shift_ = 0;            // 64 - log2(slots_.size())
  size_t count_ = 0;         // keys in slots_
  size_t cursor_ = 0;        // where the next sweep starts
  // Keys that do not pack (a call longer than 12 bytes or a band outside
  // the plan: never from a parsed report), as "Call|Band".
  std::unordered_map<std::string, int64_t> long_;
};
