// Preloaded into the built program by the end-to-end tests: every read from
// a datagram socket fails, the first with EAGAIN (a time-out, which the
// receive loop reads past) and every later one with EIO, which nothing
// outside can make an unconnected UDP socket do. Reads from other sockets
// go to the C library untouched.

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

#include <atomic>

namespace {

std::atomic<int> failures{0};

bool isDatagramSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

int fail() {
  errno = failures.fetch_add(1) == 0 ? EAGAIN : EIO;
  return -1;
}

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                            socklen_t* fromLen) {
  using Fn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recvfrom"));
  if (isDatagramSocket(fd)) return fail();
  return real(fd, buf, len, flags, from, fromLen);
}

extern "C" int recvmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout) {
  using Fn = int (*)(int, mmsghdr*, unsigned int, int, timespec*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recvmmsg"));
  if (isDatagramSocket(fd)) return fail();
  return real(fd, msgs, n, flags, timeout);
}
