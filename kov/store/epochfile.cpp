/*
 * Reads one number from a small text file, turning a failed read, UTF-8 check or parse into 0
 * while keeping the path it tried.
 */
#include "kov/store/epochfile.hpp"

#include "kov/base/fd.hpp"
#include "kov/base/text.hpp"
#include "kov/store/perch.hpp"

namespace kov {

EpochFile EpochFile::load() { return load_from(perch::epoch_path()); }

EpochFile EpochFile::load_from(const std::filesystem::path& path) {
  EpochFile f{path, 0};
  auto text = fdio::read_file(path);
  if (!text || !text::is_utf8(*text)) return f;
  f.value = text::parse_u64(text::trim(*text)).value_or(0);
  return f;
}

}  // namespace kov
