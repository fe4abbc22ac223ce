#include "kov/base/tempdir.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kov/base/env.hpp"

namespace kov {

TempDir::TempDir(std::string_view prefix) {
  std::string root = env::get_nonempty("TMPDIR").value_or("/tmp");
  std::string tmpl = root + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kov
