// ByteReader's read_exact and read_to_end over a reader whose reads come in given pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "kov/runtime/bytestream.hpp"

namespace kov {
namespace {

// Hands out its pieces one read at a time (a read smaller than a piece takes part of it),
// then the end, or `error` when one is given, at every read after the last piece.
class ScriptedReader : public ByteReader {
 public:
  ScriptedReader(std::vector<std::string> pieces, std::optional<IoError> error = std::nullopt)
      : pieces_(pieces.begin(), pieces.end()), error_(std::move(error)) {}
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    ++reads;
    if (pieces_.empty()) {
      if (error_) co_return std::unexpected(*error_);
      co_return size_t{0};
    }
    std::string& p = pieces_.front();
    const size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  std::optional<IoError> error_;
};

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(ByteReader, ReadToEndTakesUpToItsLimitAndRefusesOneByteMore) {
  const std::string big(40000, 'x');  // more than one read's room
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t limit;
    std::optional<std::string> want;  // the bytes, or nothing for "stream too long"
  } cases[] = {
      {"nothing", {}, 0, ""},
      {"pieces joined in order", {"ab", "c", "def"}, 100, "abcdef"},
      {"exactly the limit", {"ab", "cd"}, 4, "abcd"},
      {"one byte over the limit", {"ab", "cde"}, 4, std::nullopt},
      {"one byte when none may come", {"a"}, 0, std::nullopt},
      {"larger than one read", {big}, big.size(), big},
      {"larger than one read, over", {big}, big.size() - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader r(c.pieces);
    auto got = run(r.read_to_end(c.limit));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(text(*got), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (IoError{IoKind::InvalidData, "stream too long"}));
    }
  }
}

TEST(ByteReader, ReadExactFillsAcrossReadsOrSaysHowFarItGot) {
  ScriptedReader r({"ab", "c", "defg"});
  std::vector<uint8_t> buf(5);
  ASSERT_EQ(run(r.read_exact(buf)), Status{});
  EXPECT_EQ(text(buf), "abcde");
  EXPECT_EQ(r.reads, 3);
  std::vector<uint8_t> rest(4);
  auto s = run(r.read_exact(rest));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), (IoError{IoKind::Closed, "stream finished early (2 bytes read)"}));
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 2), "fg");
}

// A reader's error is the call's, unchanged, after whatever came before it.
TEST(ByteReader, AReadErrorEndsEitherCallWithThatError) {
  const IoError reset{IoKind::Other, "stream reset by peer (code 7)"};
  {
    ScriptedReader r({"abc"}, reset);
    auto got = run(r.read_to_end(100));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), reset);
  }
  {
    ScriptedReader r({"ab"}, reset);
    std::vector<uint8_t> buf(4);
    auto s = run(r.read_exact(buf));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), reset);
  }
}

}  // namespace
}  // namespace kov
