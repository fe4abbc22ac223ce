// Test helper: replaces the file named by argv[1] with atomic::write_atomic, over and
// over, until killed. Each version is a JSON object whose "pad" holds exactly "len"
// bytes, so a reader can tell a whole version from a torn one. Writes "started\n" to
// stdout once the first version is in place.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "kov/store/atomic.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kov-atomic-loop TARGET\n");
    return 2;
  }
  for (uint64_t i = 1;; ++i) {
    size_t len = 1000 + (i % 7) * 9000;
    std::string doc = fmt::format(R"({{"n":{},"len":{},"pad":"{}"}})", i, len, std::string(len, 'a' + i % 26));
    if (auto r = kov::atomic::write_atomic(argv[1], doc); !r) {
      std::fprintf(stderr, "write failed: %s\n", r.error().text.c_str());
      return 1;
    }
    if (i == 1) {
      std::fputs("started\n", stdout);
      std::fflush(stdout);
    }
  }
}
