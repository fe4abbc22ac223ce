/*
 * Checks MappedFile against real files in a temporary directory: the mapped bytes equal what
 * fdio::read_file returns, a mapping outlives the replacement of its file, and failures carry the
 * expected kind, code and path.
 */
#include "kov/base/mapped.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"

namespace kov {
namespace {

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string text_of(const MappedFile& m) { return std::string(reinterpret_cast<const char*>(m.bytes().data()), m.size()); }

TEST(MappedFile, MapsWhatReadFileReads) {
  TempDir dir("kov-mapped");
  std::string big(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 >> 3);
  // Covers no bytes, one byte, an embedded NUL (hence the length 4) and 196625 bytes, which end
  // partway into a page. Each round truncates the same path, which is fine because the previous m
  // is already unmapped.
  for (const std::string& content : {std::string(), std::string("x"), std::string("a\0b\n", 4), big}) {
    auto p = dir.path() / "f";
    write_file(p, content);
    auto m = MappedFile::open(p.string());
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(text_of(*m), content);
    EXPECT_EQ(text_of(*m), *fdio::read_file(p.string()));
  }
}

TEST(MappedFile, ReplacedFileStaysAsMappedAndMovesKeepTheMapping) {
  TempDir dir("kov-mapped");
  auto p = dir.path() / "f";
  write_file(p, "old bytes");
  auto m = MappedFile::open(p.string());
  ASSERT_TRUE(m);
  write_file(dir.path() / "g", "new");
  // The name now leads to the new file, while the mapping still holds the old inode.
  std::filesystem::rename(dir.path() / "g", p);
  MappedFile moved = std::move(*m);
  EXPECT_EQ(m->size(), 0u);
  EXPECT_EQ(text_of(moved), "old bytes");
  // Assigning an empty value unmaps the old bytes.
  moved = MappedFile();
  EXPECT_EQ(moved.size(), 0u);
}

TEST(MappedFile, FailuresAreThoseOfReading) {
  TempDir dir("kov-mapped");
  auto missing = MappedFile::open((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_NE(missing.error().text.find("none"), std::string::npos);
  auto directory = MappedFile::open(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().os_code, EISDIR);
}

}  // namespace
}  // namespace kov
