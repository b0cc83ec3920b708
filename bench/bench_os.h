#pragma once

// Small operating-system helpers shared by the measuring tools.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

// A field of /proc/self/status such as "VmRSS" (in kB), or -1.
inline long procStatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(name);
  while (std::getline(f, line)) {
    if (line.compare(0, len, name) == 0 && line[len] == ':') return std::stol(line.substr(len + 1));
  }
  return -1;
}

// A UDP socket connected to 127.0.0.1:port, or -1.
inline int connectLoopbackUdp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  return fd;
}
