/*
 * Keeps senders in a small unsorted array scanned linearly, with last_ as a shortcut both public
 * methods try first; slots are overwritten but never erased, so that index stays in range.
 */
#include "uplink/dial_table.h"

int DialTable::find(std::string_view id) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

void DialTable::noteStatus(std::string_view id, uint64_t dialHz) {
  int i = last_ >= 0 && entries_[last_].id == id ? last_ : find(id);
  if (i < 0) {
    if (entries_.size() < kMaxSenders) {
      entries_.emplace_back();
      i = static_cast<int>(entries_.size()) - 1;
    } else {
      i = 0;
      for (size_t k = 1; k < entries_.size(); ++k) {
        // Stamps 5, 2, 9 pick index 1.
        if (entries_[k].lastStatus < entries_[i].lastStatus) i = static_cast<int>(k);
      }
    }
    entries_[i].id.assign(id.data(), id.size());
  }
  entries_[i].dialHz = dialHz;
  entries_[i].lastStatus = ++statuses_;
  last_ = i;
}

uint64_t DialTable::dialFor(std::string_view id) {
  // Nearly always the same program as the datagram before.
  if (last_ >= 0 && entries_[last_].id == id) [[likely]]
    return entries_[last_].dialHz;
  const int i = find(id);
  if (i < 0) return 0;
  // Moves only the shortcut: lastStatus is untouched, so lookups do not keep an id from being
  // replaced.
  last_ = i;
  return entries_[i].dialHz;
}
