/*
 * Loops around write and read so that callers see whole results: writeAll finishes the buffer or
 * gives an error, and readSmallFile sorts out by fstat what it opened before reading any byte.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_error.h"

Result<void> writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno);
    // Without this a write that takes nothing would loop forever, as `s` would never shrink.
    if (n == 0) return errnoError(EIO);
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

SmallFile readSmallFile(int dirFd, const char* name, int64_t limit, bool followLink) {
  SmallFile out;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
  int fd = openat(dirFd, name, flags);
  if (fd < 0) {
    out.Errno = errno;
    return out;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    out.Errno = errno;
  } else if (S_ISDIR(st.st_mode)) {
    out.Directory = true;
  } else if (!S_ISREG(st.st_mode)) {
    out.NotRegular = true;
  } else if (st.st_size > limit) {
    out.TooLarge = st.st_size;
  }
  // The size claimed may be wrong (a file that grows, /proc): the read
  // itself stops one byte past the limit.
  char buf[4096];
  while (out.ok()) {
    // `Text` is never over the limit here, so `want` is at least 1 and a read of 0 means the end.
    // With a limit of 10 the first read asks for 11 bytes; getting all 11 sets TooLarge, which
    // ends the loop.
    size_t want = std::min(sizeof buf, static_cast<size_t>(limit + 1) - out.Text.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.Errno = errno;
    if (n <= 0) break;
    out.Text.append(buf, static_cast<size_t>(n));
    if (out.Text.size() > static_cast<size_t>(limit)) {
      out.TooLarge = std::max<int64_t>(st.st_size, static_cast<int64_t>(out.Text.size()));
    }
  }
  close(fd);
  return out;
}
