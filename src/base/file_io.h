#pragma once

// The two file helpers every part of the shell shares: writing a whole
// buffer, and reading a small regular file without ever blocking on it.
// Nothing here logs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

// Writes all of `s` to `fd`, again after EINTR and after a short write.
// Returns nothing on success, or the errno text of the write that failed
// (EIO for a write that took no byte). A blocking `fd` blocks the caller.
// Any thread.
Result<void> writeAll(int fd, std::string_view s);

// What reading a small file gave: its bytes, or why there are none.
struct SmallFile {
  std::string Text;
  int Errno = 0;            // the failure to open or read; ENOENT for no file
  bool Directory = false;   // the name is a directory
  bool NotRegular = false;  // neither a regular file nor a directory (a FIFO, a device)
  int64_t TooLarge = -1;    // the size of a regular file over the limit
  bool ok() const { return Errno == 0 && !Directory && !NotRegular && TooLarge < 0; }
};

// Reads the file `name` relative to the directory descriptor `dirFd`
// (AT_FDCWD for a path relative to the working directory or absolute),
// opened with O_NONBLOCK so that a FIFO or a device never blocks, and with
// O_NOFOLLOW unless `followLink`, so that a link is refused (ELOOP) rather
// than followed. Only a regular file is read, and never more than one byte
// past `limit`: a file over it gives TooLarge, its size as far as known.
// Any thread.
SmallFile readSmallFile(int dirFd, const char* name, int64_t limit, bool followLink);
