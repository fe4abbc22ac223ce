/*
 * Checks the line framing in both directions, with Note as the record. Lines come from encode_line
 * or are written out by hand, go into an NdjsonReader whole, in pieces or byte by byte, and the
 * records that come back are compared with those expected. The reader carries its partial line and
 * its discarding state from one push to the next, so the cases of the table each get a fresh one.
 */
#include "kov/proto/ndjson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov {
namespace {

// A small record standing for any record type the framing carries.
struct Note {
  std::string text;
  uint64_t n = 0;
  static constexpr std::string_view json_name = "Note";
  // Both keys are required, so the line without "n" in the table below is dropped. Their order
  // here is the order in which encode_line writes them.
  static constexpr auto json_fields() {
    return std::tuple{json::req("text", &Note::text), json::req("n", &Note::n)};
  }
  friend bool operator==(const Note&, const Note&) = default;
};

std::string line_of(const Note& n) {
  auto l = ndjson::encode_line(n);
  return std::string(l.begin(), l.end());
}

TEST(NdjsonEncode, CompactWithOneFinalLineFeed) {
  EXPECT_EQ(line_of({"a\nb \"q\"", 7}), "{\"text\":\"a\\nb \\\"q\\\"\",\"n\":7}\n");
  std::string l = line_of({"x\r\n\n", 1});
  EXPECT_EQ(l.find('\n'), l.size() - 1);
  NdjsonReader r;
  EXPECT_EQ(r.push<Note>(l), (std::vector<Note>{{"x\r\n\n", 1}}));
}

TEST(NdjsonReader, LinesAreDecodedOrDroppedOneByOne) {
  // Each case is one push into a fresh reader and the records it must return.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Note> want;
  };
  // The NUL case gives its length because a plain C string would end at the NUL: 18 bytes of JSON,
  // the NUL and the line feed make 20. In the malformed case the line feed inside the object ends
  // the line, so the next object decodes on a line of its own.
  const std::vector<Case> cases = {
      {"two lines and a partial", "{\"text\":\"a\",\"n\":1}\n{\"text\":\"b\",\"n\":2}\n{\"te", {{"a", 1}, {"b", 2}}},
      {"crlf", "{\"text\":\"a\",\"n\":1}\r\n", {{"a", 1}}},
      {"white space around", " \t{\"n\":3,\"text\":\"c\"} \r\n", {{"c", 3}}},
      {"empty and blank lines", "\n   \n{\"text\":\"d\",\"n\":4}\n", {{"d", 4}}},
      {"two objects on one line", "{\"text\":\"a\",\"n\":1}{\"text\":\"b\",\"n\":2}\n", {}},
      {"trailing garbage", "{\"text\":\"a\",\"n\":1} x\n{\"text\":\"e\",\"n\":5}\n", {{"e", 5}}},
      {"missing member", "{\"text\":\"a\"}\n{\"text\":\"f\",\"n\":6}\n", {{"f", 6}}},
      {"wrong type", "{\"text\":1,\"n\":1}\n", {}},
      {"repeated key", "{\"text\":\"a\",\"text\":\"b\",\"n\":1}\n", {}},
      {"malformed json", "{\"text\":\n{\"text\":\"g\",\"n\":7}\n", {{"g", 7}}},
      {"invalid utf-8", "{\"text\":\"\xff\",\"n\":1}\n{\"text\":\"h\",\"n\":8}\n", {{"h", 8}}},
      {"nul byte", std::string("{\"text\":\"a\",\"n\":1}\0\n", 20), {}},
      {"no line feed at all", "{\"text\":\"a\",\"n\":1}", {}},
  };
  for (const auto& c : cases) {
    NdjsonReader r;
    EXPECT_EQ(r.push<Note>(c.bytes), c.want) << c.name;
  }
}

TEST(NdjsonReader, RecordSplitOverPushesArrivesWithItsLineFeed) {
  std::string l = line_of({"split", 9}) + line_of({"next", 10});
  NdjsonReader r;
  std::vector<Note> got;
  size_t first_at = 0;
  for (size_t i = 0; i < l.size(); ++i) {
    auto recs = r.push<Note>(std::string_view(&l[i], 1));
    // This runs before the insert, while got still tells whether a record has come. first_at
    // becomes 22, as the first record takes bytes 0 to 21.
    if (!recs.empty() && got.empty()) first_at = i;
    got.insert(got.end(), recs.begin(), recs.end());
  }
  EXPECT_EQ(got, (std::vector<Note>{{"split", 9}, {"next", 10}}));
  EXPECT_EQ(first_at, l.find('\n'));

  // A push of nothing keeps a pending partial line as it was.
  EXPECT_TRUE(r.push<Note>("{\"text\":\"p\",").empty());
  size_t pending = r.pending_size_for_testing();
  EXPECT_TRUE(r.push<Note>(std::string_view()).empty());
  EXPECT_EQ(r.pending_size_for_testing(), pending);
  EXPECT_EQ(r.push<Note>("\"n\":1}\n"), (std::vector<Note>{{"p", 1}}));
  EXPECT_EQ(r.pending_size_for_testing(), 0u);
}

TEST(NdjsonReader, OverlongLineIsDroppedAndNotKept) {
  const std::string big(ndjson::kMaxLineBytes, 'x');
  // A line one byte over the bound, in pieces: nothing of it is kept while it streams.
  NdjsonReader r;
  EXPECT_TRUE(r.push<Note>("{\"text\":\"").empty());
  // Nine bytes are pending, so this piece takes the line to kMaxLineBytes + 9 and the reader frees
  // what it held.
  EXPECT_TRUE(r.push<Note>(big).empty());
  EXPECT_EQ(r.pending_size_for_testing(), 0u);
  EXPECT_TRUE(r.push<Note>(big).empty());
  EXPECT_EQ(r.pending_size_for_testing(), 0u);
  EXPECT_EQ(r.push<Note>("\",\"n\":1}\n{\"text\":\"after\",\"n\":2}\n"), (std::vector<Note>{{"after", 2}}));

  // The same in one piece, and a line exactly at the bound still decodes.
  std::string at_bound = "{\"text\":\"" + std::string(ndjson::kMaxLineBytes - 17, 'y') + "\",\"n\":3}";
  // Nine bytes precede the text and eight follow it, hence the 17 taken off.
  ASSERT_EQ(at_bound.size(), ndjson::kMaxLineBytes);
  NdjsonReader one;
  auto recs = one.push<Note>("{\"text\":\"" + big + "\",\"n\":1}\n" + at_bound + "\n");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].n, 3u);
  NdjsonReader bytewise;
  std::vector<Note> got;
  // The line feed arrives as an empty segment, so the length compared is still exactly
  // kMaxLineBytes and passes.
  for (char ch : at_bound + "\n") {
    auto part = bytewise.push<Note>(std::string_view(&ch, 1));
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].n, 3u);
}

}  // namespace
}  // namespace kov
