#include "kov/store/testing/home.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kov/base/fd.hpp"

namespace kov::testing {

void put_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || !fdio::write_all(fd.get(), text)) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace kov::testing
