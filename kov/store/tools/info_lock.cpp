// Test helper for the instance-info lock.
//   kov-info-lock hold DIR        takes the lock of DIR/.info.lock, writes "locked\n" to
//                                 stdout, and holds it until stdin reaches end of file.
//   kov-info-lock bump DIR N      N updates of DIR/info.json, each adding 1 to
//                                 viewer_count under the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kov/store/info.hpp"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "hold") {
    std::string lock = std::string(argv[2]) + "/.info.lock";
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    if (::write(1, "locked\n", 7) != 7) return 1;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "bump") {
    int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      auto r = kov::info::update_info(argv[2], [](kov::InfoJson& j) {
        j.viewer_count = j.viewer_count.value_or(0) + 1;
      });
      if (!r) {
        std::fprintf(stderr, "update failed: %s\n", r.error().text.c_str());
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "usage: kov-info-lock hold DIR | bump DIR N\n");
  return 2;
}
