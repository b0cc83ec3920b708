#pragma once

// The one conversion between days since 1970-01-01 and dates of the
// proleptic Gregorian calendar, in plain 64-bit arithmetic (H. Hinnant's
// algorithms). Pure; any thread.

#include <cstdint>

struct CivilDate {
  int64_t Year;
  int Month, Day;  // 1-12, 1-31
};

// Days since 1970-01-01 of year `y`, month `m` (1-12), day `d` (1-31);
// negative before it. `y` within +-10^15, far beyond any real date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d);

// The date `days` after 1970-01-01 (before it when negative). Defined for
// every int64_t value (the sums wrap instead of overflowing); days far
// outside the calendar come out as nonsense, never as undefined behaviour.
CivilDate civilFromDays(int64_t days);
