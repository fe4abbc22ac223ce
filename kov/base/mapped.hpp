// A whole file mapped read-only into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kov/base/result.hpp"

namespace kov {

// The bytes of one file as they were when it was opened, without a copy: the pages are
// the page cache's, read in up front (one call instead of one fault per page), and
// given back when the value is dropped. The mapping keeps the file's inode alive, so a
// file replaced by rename stays readable; a file truncated in place while mapped is not
// (reading past its new end faults), so map only files that are written by replacement
// or by the mapper itself. Move-only.
class MappedFile {
 public:
  // Fails like fdio::read_file: NotFound for a missing file, the system's error for any
  // other (a directory is EISDIR), the path in the message. An empty file maps to no
  // bytes.
  static Result<MappedFile> open(const std::string& path);

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void reset();

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kov
