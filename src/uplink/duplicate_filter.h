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
// forgotten, oldest first, whenever a key is accepted, so the table holds
// the stations of the last five minutes; once most of its room is empty it
// is rebuilt smaller and the memory given back. Beyond kMaxKeys keys, far
// above any band's traffic, the key accepted longest ago is forgotten
// before its window has passed, so that a flood of invented calls takes at
// most about 6 MiB. Not thread-safe: one thread owns it.
class DuplicateFilter {
 public:
  static constexpr size_t kMaxKeys = size_t{1} << 16;

  DuplicateFilter();

  // True when call and band were not accepted in the 300 s before `now`
  // (strictly less than 300 s ago drops them); then `now` is recorded for
  // them. Allocates only when the table or its queue of acceptances
  // changes size.
  // `bandIndex` is band's place in the plan when the caller knows it, or
  // -1 to have it looked up.
  bool accept(std::string_view call, std::string_view band, MonoClock::time_point now,
              int bandIndex = -1);

  // The keys held.
  size_t size() const { return count_ + long_.size(); }
  // The table's room, in keys' slots; for tests and measures.
  size_t capacity() const { return slots_.size(); }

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

  // An accepted key and when, in the order accepted: the queue of expiry.
  // A key accepted again has a newer entry; its older one is stale (the
  // table's time differs) and skipped when it comes out.
  struct Accepted {
    Key key;
    int64_t acceptedNs = 0;
  };

  size_t home(const Key& k) const;
  bool acceptPacked(const Key& k, int64_t nowNs);
  // A key accepted again, or a new one whose place `i` is free; out of
  // line, to keep the repeat's path short.
  [[gnu::noinline]] bool acceptAgain(Slot& s, int64_t nowNs);
  [[gnu::noinline]] bool acceptNew(const Key& k, size_t i, int64_t nowNs);
  bool acceptLong(std::string_view call, std::string_view band, int64_t nowNs);
  // The slot of `k`, or slots_.size() when it is not held.
  size_t find(const Key& k) const;
  // Notes an acceptance in the queue.
  void push(const Key& k, int64_t nowNs);
  // Forgets the keys whose window has passed, then, beyond kMaxKeys - 1
  // keys, the oldest; gives room back when most of it is empty.
  void expire(int64_t nowNs);
  // Takes the front entry out of the queue; true when it was its key's
  // newest acceptance, which is then forgotten.
  bool popOldest();
  void erase(size_t at);
  // Rebuilds the table with `slots` slots (a power of two) and the queue
  // with room for its entries.
  void resize(size_t slots);

  std::vector<Slot> slots_;  // open addressing, linear probing
  size_t mask_ = 0;          // slots_.size() - 1, a power of two less one
  int shift_ = 0;            // 64 - log2(slots_.size())
  size_t count_ = 0;         // keys in slots_
  std::vector<Accepted> queue_;   // a ring of a power of two entries
  size_t head_ = 0, queued_ = 0;  // the oldest entry and how many
  // Keys that do not pack (a call longer than 12 bytes or a band outside
  // the plan: never from a parsed report), as "Call|Band".
  std::unordered_map<std::string, int64_t> long_;
};
