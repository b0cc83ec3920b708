#include "base/exe_dir.h"

#include <unistd.h>

#include <vector>

std::string exeDir() {
  // readlink does not say whether it truncated; grow until the answer fits.
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return ".";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // A replaced binary reads "/dir/tramello (deleted)": its directory
      // is still the right one.
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) return ".";
      return slash == 0 ? "/" : path.substr(0, slash);
    }
    if (buf.size() >= 1 << 16) return ".";
    buf.resize(buf.size() * 2);
  }
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
