// bare_recv: the reference receive loop. Binds 127.0.0.1:PORT with the same
// receive buffer request as the service, reads datagrams into one
// 8192-byte buffer with recvfrom, as the service does, and only counts
// them. Prints "listening on PORT" once bound and "received N" when
// SIGTERM or SIGINT ends it.
//
//   bare_recv PORT      (0 picks a free port)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void onStop(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bare_recv PORT\n", stderr);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("bare_recv");
    return 1;
  }
  // No SA_RESTART: the signal interrupts a waiting recvfrom.
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("listening on %d\n", ntohs(a.sin_port));
  std::fflush(stdout);

  std::vector<unsigned char> buf(8192);
  unsigned long long count = 0;
  while (!stopping) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n =
        recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      ++count;
    } else if (errno != EINTR) {
      std::perror("bare_recv");
      return 1;
    }
  }
  std::printf("received %llu\n", count);
  return 0;
}
