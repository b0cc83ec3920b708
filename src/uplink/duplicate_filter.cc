#include "uplink/duplicate_filter.h"

#include <malloc.h>

#include <algorithm>
#include <bit>

#include "protocol/status_decode.h"

namespace {

constexpr size_t kMinSlots = 256;
constexpr size_t kMinQueue = 256;
constexpr size_t kMaxCallBytes = 12;
constexpr int64_t kWindowNs = std::chrono::nanoseconds(kReportWindow).count();

// The little-endian integers at p; compilers make each one load.
uint32_t loadLE32(const char* p) {
  auto b = [p](int i) { return uint32_t{static_cast<uint8_t>(p[i])} << (8 * i); };
  return b(0) | b(1) | b(2) | b(3);
}
uint64_t loadLE64(const char* p) { return loadLE32(p) | uint64_t{loadLE32(p + 4)} << 32; }

int64_t toNs(MonoClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

DuplicateFilter::DuplicateFilter()
    : slots_(kMinSlots), mask_(kMinSlots - 1), shift_(64 - 8), queue_(kMinQueue) {}

size_t DuplicateFilter::home(const Key& k) const {
  // Calls differ mostly in their first bytes; one multiply of each half
  // spreads them, and the top bits of the product pick the slot.
  uint64_t h = (k.lo * 0x9E3779B97F4A7C15ULL) ^ (k.hi * 0xC2B2AE3D27D4EB4FULL);
  h ^= h >> 29;
  return static_cast<size_t>((h * 0xBF58476D1CE4E5B9ULL) >> shift_);
}

bool DuplicateFilter::accept(std::string_view call, std::string_view band,
                             MonoClock::time_point now, int knownBand) {
  const int64_t nowNs = toNs(now);
  const int b = knownBand >= 0 ? knownBand : bandIndex(band);
  if (call.size() > kMaxCallBytes || b < 0) [[unlikely]]
    return acceptLong(call, band, nowNs);
  Key k;
  const size_t n = call.size();
  const char* p = call.data();
  // Byte j of the call goes to bits 8j. A copy of n bytes would do, but a
  // copy of a length known only at run time is a call into the C library
  // on every decode; loads of fixed width, overlapping where the call is
  // shorter than two of them, are a few instructions.
  if (n > 8) {
    k.lo = loadLE64(p);
    k.hi = loadLE32(p + n - 4) >> (8 * (12 - n));
  } else if (n >= 4) {
    k.lo = loadLE32(p) | uint64_t{loadLE32(p + n - 4)} << (8 * (n - 4));
  } else {
    for (size_t j = 0; j < n; ++j) k.lo |= uint64_t{static_cast<uint8_t>(p[j])} << (8 * j);
  }
  k.hi |= uint64_t{n} << 32 | uint64_t(b + 1) << 40;
  return acceptPacked(k, nowNs);
}

bool DuplicateFilter::acceptPacked(const Key& k, int64_t nowNs) {
  size_t i = home(k);
  for (;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.key == k) {
      if (nowNs - s.acceptedNs < kWindowNs) return false;
      return acceptAgain(s, nowNs);
    }
    if (s.key.hi == 0) return acceptNew(k, i, nowNs);
  }
}

bool DuplicateFilter::acceptAgain(Slot& s, int64_t nowNs) {
  s.acceptedNs = nowNs;
  push(s.key, nowNs);
  expire(nowNs);
  return true;
}

bool DuplicateFilter::acceptNew(const Key& k, size_t i, int64_t nowNs) {
  // Room first: forgetting keys may move this key's place.
  if (count_ >= kMaxKeys || (queued_ > 0 && nowNs - queue_[head_].acceptedNs >= kWindowNs)) {
    expire(nowNs);
    i = home(k);
    while (slots_[i].key.hi != 0) i = (i + 1) & mask_;
  }
  slots_[i] = Slot{k, nowNs};
  ++count_;
  push(k, nowNs);
  if (count_ * 2 > slots_.size()) resize(slots_.size() * 2);
  return true;
}

bool DuplicateFilter::acceptLong(std::string_view call, std::string_view band, int64_t nowNs) {
  // Only callers other than the receive loop get here, with few keys; the
  // whole map is swept at each new one.
  std::erase_if(long_, [nowNs](const auto& e) { return nowNs - e.second >= kWindowNs; });
  std::string key;
  key.append(call).append(1, '|').append(band);
  auto [it, added] = long_.try_emplace(std::move(key), nowNs);
  if (added) return true;
  if (nowNs - it->second < kWindowNs) return false;
  it->second = nowNs;
  return true;
}

size_t DuplicateFilter::find(const Key& k) const {
  for (size_t i = home(k);; i = (i + 1) & mask_) {
    if (slots_[i].key == k) return i;
    if (slots_[i].key.hi == 0) return slots_.size();
  }
}

void DuplicateFilter::push(const Key& k, int64_t nowNs) {
  if (queued_ == queue_.size()) {
    std::vector<Accepted> bigger(queue_.size() * 2);
    for (size_t j = 0; j < queued_; ++j) bigger[j] = queue_[(head_ + j) & (queue_.size() - 1)];
    queue_.swap(bigger);
    head_ = 0;
  }
  queue_[(head_ + queued_) & (queue_.size() - 1)] = Accepted{k, nowNs};
  ++queued_;
}

bool DuplicateFilter::popOldest() {
  const Accepted a = queue_[head_];
  head_ = (head_ + 1) & (queue_.size() - 1);
  --queued_;
  const size_t at = find(a.key);
  if (at == slots_.size() || slots_[at].acceptedNs != a.acceptedNs) return false;
  erase(at);
  return true;
}

void DuplicateFilter::expire(int64_t nowNs) {
  while (queued_ > 0 && nowNs - queue_[head_].acceptedNs >= kWindowNs) popOldest();
  // Every key held has its newest acceptance in the queue, so the queue
  // ends before the table is empty.
  while (count_ >= kMaxKeys) popOldest();
  // A quarter full after the rebuild, so that it is not grown again soon.
  if (slots_.size() > kMinSlots && count_ * 8 < slots_.size()) {
    resize(std::max(kMinSlots, std::bit_ceil(count_ * 4)));
  }
}

void DuplicateFilter::erase(size_t at) {
  // Backward shift: pull each later key of the run into the gap when the
  // gap lies between its home and where it sits, so that every key stays
  // reachable from its home without tombstones.
  size_t gap = at;
  for (size_t i = (at + 1) & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.key.hi == 0) break;
    const size_t h = home(s.key);
    const bool movable = gap <= i ? (h <= gap || h > i) : (h <= gap && h > i);
    if (movable) {
      slots_[gap] = s;
      gap = i;
    }
  }
  slots_[gap] = Slot{};
  --count_;
}

void DuplicateFilter::resize(size_t slots) {
  const bool shrink = slots < slots_.size();
  std::vector<Slot> old(slots);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  shift_ = 64 - std::countr_zero(slots_.size());
  for (const Slot& s : old) {
    if (s.key.hi == 0) continue;
    size_t i = home(s.key);
    while (slots_[i].key.hi != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
  if (!shrink) return;
  // The queue too, in order, with room for twice its entries.
  std::vector<Accepted> queue(std::max(kMinQueue, std::bit_ceil(queued_ * 2)));
  for (size_t j = 0; j < queued_; ++j) queue[j] = queue_[(head_ + j) & (queue_.size() - 1)];
  queue_.swap(queue);
  head_ = 0;
  old = {};
  queue = {};
#ifdef __GLIBC__
  // Blocks this size may have come from the heap rather than from a
  // mapping of their own, and the heap keeps freed pages below its top:
  // hand them back.
  malloc_trim(0);
#endif
}
