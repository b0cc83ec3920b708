/*
 * Keeps one datagram socket and the address its messages go to. setupSystemdNotify() fills both,
 * and notifyFd stays -1 until then, which makes notifySystemd() return at once.
 */
#include "log/systemd_notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// Set by setupSystemdNotify, then read-only.
int notifyFd = -1;
sockaddr_un notifyAddr{};
socklen_t notifyLen = 0;

}  // namespace

bool setupSystemdNotify() {
  const char* name = getenv("NOTIFY_SOCKET");
  if (!name || !*name) return false;
  const size_t n = strlen(name);
  if ((name[0] != '/' && name[0] != '@') || n >= sizeof notifyAddr.sun_path) return false;
  notifyAddr.sun_family = AF_UNIX;
  // The path's closing NUL is already there: notifyAddr starts zeroed and n is less than
  // sun_path's size.
  memcpy(notifyAddr.sun_path, name, n);
  // An abstract address starts with a NUL and its length counts every byte.
  if (name[0] == '@') notifyAddr.sun_path[0] = '\0';
  // A path counts its closing NUL, an abstract name has none: "/a" adds 3, "@a" adds 2.
  notifyLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '/'));
  notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return notifyFd >= 0;
}

void notifySystemd(std::string_view state) {
  if (notifyFd < 0) return;
  (void)sendto(notifyFd, state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&notifyAddr), notifyLen);
}

void notifyStatus(std::string_view message) {
  std::string state = "STATUS=";
  state.append(message);
  notifySystemd(state);
}
