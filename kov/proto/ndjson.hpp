// Newline-delimited JSON: one record is one compact JSON text on one line, ended by a
// single line feed (0x0A).
//
// The writer, ndjson::encode_line, serialises a record through its JSON codec
// (kov/base/json.hpp) and appends the line feed. The reader, NdjsonReader, takes the bytes
// of one stream in whatever pieces they arrive and returns the record of every line that
// a piece completes. A line that does not decode as exactly one record (empty, white
// space only, malformed JSON, invalid UTF-8, a value that maps onto no record, anything
// after the value, a key repeated in the record's object) is dropped without a word, and
// the lines around it are unaffected.
//
// A peer that never sends a line feed must not make the reader grow without end: a line
// longer than kMaxLineBytes is dropped like any bad line, and the bytes of such a line are
// discarded as they arrive (the reader keeps nothing of it but the fact that it is
// discarding, until the line feed that ends it). The bound admits the longest line of
// the update protocol, a chunk of 65,536 artifact bytes in base64 (about 87.4 KB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kov/base/json.hpp"

namespace kov {

namespace ndjson {

// Lines longer than this (without their line feed) are dropped.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// The record as compact JSON followed by one line feed. JSON strings never hold a raw
// line feed (it is written as \n), so the last byte is the only line feed.
template <class T>
std::vector<uint8_t> encode_line(const T& record) {
  std::string text = json::dump(json::encode(record), "wire record");
  std::vector<uint8_t> line(text.begin(), text.end());
  line.push_back('\n');
  return line;
}

}  // namespace ndjson

// Reassembles lines from the pieces of one stream. Belongs to the one thread that
// consumes that stream; no lock. Between calls it holds at most one partial line.
class NdjsonReader {
 public:
  NdjsonReader() = default;

  // Appends the bytes and returns the records of every line they complete, in line
  // order. Lines that do not decode as a T are dropped. Never fails.
  template <class T>
  std::vector<T> push(std::span<const uint8_t> bytes) {
    std::vector<T> out;
    take(bytes, [&](std::string_view line) {
      // Repeated keys are refused in the record's own object; values the record ignores
      // are not inspected further.
      auto r = json::from_text<T>(line, json::Dups::RefuseTopLevel);
      if (r) out.push_back(std::move(*r));
    });
    return out;
  }
  template <class T>
  std::vector<T> push(std::string_view bytes) {
    return push<T>(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // Bytes held of the current partial line (0 while an overlong line is discarded).
  size_t pending_size_for_testing() const { return pending_.size(); }

 private:
  // Splits the bytes into complete lines, calling `line` for each line that is within
  // the bound, and keeps the unfinished rest.
  void take(std::span<const uint8_t> bytes, const std::function<void(std::string_view)>& line);

  std::string pending_;
  bool discarding_ = false;  // the current line has passed kMaxLineBytes
};

}  // namespace kov
