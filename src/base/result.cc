/*
 * Builds strings and errors from printf formats through vformat, and ends the process on a misused
 * Result.
 */
#include "base/result.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string vformat(const char* fmt, va_list ap) {
  // The first pass uses up its list, so it gets a copy and `ap` stays fresh for the second.
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // `n` leaves out the terminator: 255 characters fit here, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

Error errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Error e(vformat(fmt, ap));
  va_end(ap);
  return e;
}

void resultMisuse(const char* what) {
  // write(2) rather than stdio: nothing buffered, nothing allocated.
  ssize_t ignored = write(2, what, std::strlen(what));
  ignored = write(2, "\n", 1);
  (void)ignored;
  std::abort();
}
