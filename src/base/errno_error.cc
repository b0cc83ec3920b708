#include "base/errno_error.h"

#include <cstring>

// glibc's strerror returns a constant string for known values and a
// thread-local buffer for unknown ones, so it is safe on any thread.
Error errnoError(int err) { return Error(std::strerror(err)).withErrno(err); }
