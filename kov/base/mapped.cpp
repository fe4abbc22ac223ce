/*
 * Maps a regular file for reading and owns the mapping: open makes it, moves hand it on, and reset
 * unmaps it. Null data_ with size_ 0 means nothing to unmap, as for an empty file or a moved-from
 * object.
 */
#include "kov/base/mapped.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "kov/base/fd.hpp"

namespace kov {

Result<MappedFile> MappedFile::open(const std::string& path) {
  auto opened = fdio::open_regular(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno_fail(errno, path);
  // mmap refuses a length of zero, so an empty file gets no mapping.
  if (st.st_size == 0) return MappedFile();
  const size_t size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (p == MAP_FAILED) return errno_fail(errno, path);
  return MappedFile(static_cast<const uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // Gives back the current mapping first; overwriting data_ would leak it.
    reset();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kov
