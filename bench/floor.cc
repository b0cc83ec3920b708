// floor: the least memory a program that uploads over HTTPS with libcurl
// can hold. Makes one GET of URL with a fresh handle (certificate checks
// off with --insecure, as for a local test service) and prints its own
// resident set: "rss_kib=N hwm_kib=M" from /proc/self/status.
//
//   floor URL [--insecure]

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_os.h"

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: floor URL [--insecure]\n", stderr);
    return 2;
  }
  const bool insecure = argc > 2 && std::strcmp(argv[2], "--insecure") == 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, argv[1]);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "floor: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  std::printf("rss_kib=%ld hwm_kib=%ld\n", procStatusField("VmRSS"), procStatusField("VmHWM"));
  curl_easy_cleanup(c);
  return 0;
}
