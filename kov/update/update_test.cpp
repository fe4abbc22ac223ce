/*
 * Checks the update record's wire format from both sides: the exact bytes written, and what the
 * line reader accepts or drops. Most tests write a record with to_line, feed the bytes to a reader
 * and compare the result with the original. Others compare the direct chunk writer with the codec,
 * including how both stop on an unwritable id, and pin the debug text used in failure messages.
 */
#include "kov/update/update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov/base/base64.hpp"
#include "kov/base/text.hpp"
#include "kov/proto/ndjson.hpp"

namespace kov {
namespace {

using R = UpdRecord;

std::string line_text(const UpdRecord& r) {
  auto l = r.to_line();
  return std::string(l.begin(), l.end());
}

// A new reader for each call means no partial line carries over between cases. A line that cannot
// be decoded adds nothing to the result, so callers see a drop as an empty vector.
std::vector<UpdRecord> read(std::string_view bytes) {
  NdjsonReader reader;
  return reader.push<UpdRecord>(bytes);
}

TEST(UpdRecord, EveryVariantIsOneCompactLineAndReadsBack) {
  struct Case {
    UpdRecord rec;
    std::string line;
  };
  // Each expected text leaves out the line feed, which the loop adds. The empty status and the one
  // with only staged_version show that absent facts leave no trace, and applied_version at the
  // largest u64 must keep all its digits.
  const std::vector<Case> cases = {
      {R::Query{"upd-1", 3, "stable"},
       R"({"kind":"query","upd_id":"upd-1","current_version":3,"channel":"stable"})"},
      {R::Offer{"upd-1", "{\"version\":4}", "ab01"},
       R"({"kind":"offer","upd_id":"upd-1","metadata_json":"{\"version\":4}","signature_hex":"ab01"})"},
      {R::UpToDate{"upd-1"}, R"({"kind":"up_to_date","upd_id":"upd-1"})"},
      {R::Fetch{"upd-1"}, R"({"kind":"fetch","upd_id":"upd-1"})"},
      {R::FetchArtifact{"upd-1", "x86_64-unknown-linux-gnu"},
       R"({"kind":"fetch_artifact","upd_id":"upd-1","platform":"x86_64-unknown-linux-gnu"})"},
      {R::StatusQuery{"upds-4"}, R"({"kind":"status_query","upd_id":"upds-4"})"},
      {R::Status{"upds-4", {}, {}, {}, {}}, R"({"kind":"status","upd_id":"upds-4"})"},
      {R::Status{"upds-4", "stable", 7, 18446744073709551615u, "rejected: \"x\"\nline"},
       R"({"kind":"status","upd_id":"upds-4","channel":"stable","staged_version":7,)"
       R"("applied_version":18446744073709551615,"last_outcome":"rejected: \"x\"\nline"})"},
      {R::Status{"upds-4", {}, 2, {}, {}}, R"({"kind":"status","upd_id":"upds-4","staged_version":2})"},
      {R::Chunk{"upd-1", 65536, "AAEC"}, R"({"kind":"chunk","upd_id":"upd-1","offset":65536,"data_b64":"AAEC"})"},
      {R::Done{"upd-1", 0}, R"({"kind":"done","upd_id":"upd-1","total":0})"},
      {R::Err{"upd-1", "artifact unreadable: No such file or directory"},
       R"({"kind":"err","upd_id":"upd-1","message":"artifact unreadable: No such file or directory"})"},
  };
  for (const auto& c : cases) {
    std::string l = line_text(c.rec);
    EXPECT_EQ(l, c.line + "\n");
    // The first line feed must be the last byte, because the reader splits records there. The
    // status whose last_outcome contains a newline would break in two if it were written
    // unescaped.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_EQ(read(l), std::vector<UpdRecord>{c.rec}) << c.line;
  }
}

TEST(UpdRecord, ReadingRules) {
  struct Case {
    const char* line;
    std::optional<UpdRecord> want;  // nothing: the line must be dropped
  };
  // Unknown members are skipped whole, so the repeated "a" nested inside "extra" does no harm,
  // while a repeated member of the record itself drops the line. Numbers are judged by form as
  // well as value: 1.0 is refused although it equals 1, and 18446744073709551616 is one above the
  // largest u64. The status array ending in 6 is dropped because five members after the kind are
  // the limit.
  const std::vector<Case> cases = {
      {R"({"upd_id":"u","channel":"stable","current_version":3,"kind":"query"})", R::Query{"u", 3, "stable"}},
      {R"({"kind":"status","upd_id":"u","channel":null})", R::Status{"u", {}, {}, {}, {}}},
      {R"({"kind":"status","upd_id":"u","last_outcome":"staged","staged_version":null})",
       R::Status{"u", {}, {}, {}, "staged"}},
      {R"({"kind":"fetch","upd_id":"u","platform":"x"})", R::Fetch{"u"}},
      {R"({"kind":"done","upd_id":"u","total":5,"extra":{"a":1,"a":2}})", R::Done{"u", 5}},
      {R"(["up_to_date","u"])", R::UpToDate{"u"}},
      {R"(["status","u"])", R::Status{"u", {}, {}, {}, {}}},
      {R"(["status","u","lab",4])", R::Status{"u", "lab", 4, {}, {}}},
      {R"(["query","u",1,"stable"])", R::Query{"u", 1, "stable"}},
      // Dropped:
      {R"({"kind":"Query","upd_id":"u","current_version":3,"channel":"stable"})", {}},
      {R"({"kind":"rollout","upd_id":"u"})", {}},
      {R"({"upd_id":"u"})", {}},
      {R"({"kind":7,"upd_id":"u"})", {}},
      {R"({"kind":"fetch","kind":"fetch","upd_id":"u"})", {}},
      {R"({"kind":"fetch","upd_id":"u","upd_id":"v"})", {}},
      {R"({"kind":"chunk","upd_id":"u","offset":0})", {}},
      {R"({"kind":"done","upd_id":"u"})", {}},
      {R"({"kind":"query","upd_id":"u","current_version":-1,"channel":"s"})", {}},
      {R"({"kind":"query","upd_id":"u","current_version":1.0,"channel":"s"})", {}},
      {R"({"kind":"query","upd_id":"u","current_version":18446744073709551616,"channel":"s"})", {}},
      {R"({"kind":"query","upd_id":"u","current_version":"3","channel":"s"})", {}},
      {R"({"kind":"query","upd_id":5,"current_version":3,"channel":"s"})", {}},
      {R"({"kind":"fetch_artifact","upd_id":"u"})", {}},
      {R"({"kind":"status","upd_id":"u","staged_version":"2"})", {}},
      {R"({"kind":"up_to_date"})", {}},
      {R"(["up_to_date","u","v"])", {}},
      {R"(["query","u",1])", {}},
      {R"(["status","u","lab",4,5,"x",6])", {}},
      {R"([])", {}},
      {R"("query")", {}},
  };
  for (const auto& c : cases) {
    // Without the line feed the reader would still be waiting for the end of the line, and every
    // case would look dropped.
    auto got = read(std::string(c.line) + "\n");
    if (c.want) {
      EXPECT_EQ(got, std::vector<UpdRecord>{*c.want}) << c.line;
    } else {
      // The streamed message is evaluated only when the check fails, which means got is not empty,
      // so got[0] exists whenever it is read.
      EXPECT_TRUE(got.empty()) << c.line << " read as " << got[0].debug_text();
    }
  }
}

TEST(UpdRecord, MaximalChunkFedOneByteAtATimeComesOutWhole) {
  std::vector<uint8_t> data(65536);
  // The multiplier is odd, so every run of 256 bytes holds each byte value once and a lost or
  // shifted byte shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // The offset is chosen so that offset plus length is exactly the largest u64, the furthest a
  // full chunk can reach without wrapping.
  UpdRecord chunk = R::Chunk{"upd-18446744073709551615", 18446744073709551615u - 65536, base64::encode(data)};
  // 65,536 bytes make 21,845 groups of three and one byte over, so 21,846 groups of four
  // characters: 87,384.
  ASSERT_EQ(chunk.get_if<R::Chunk>()->data_b64.size(), 87384u);
  auto line = chunk.to_line();
  line.insert(line.end(), {'\r', '\n'});  // and a blank line after it, dropped

  NdjsonReader reader;
  std::vector<UpdRecord> got;
  for (size_t i = 0; i < line.size(); ++i) {
    auto recs = reader.push<UpdRecord>(std::span(&line[i], 1));
    // The last three bytes are the record's own line feed and the added blank line, so i + 3 <
    // line.size() holds for every byte before that line feed. The record may appear from there on,
    // and anything the blank line produced would land in got and fail the comparison below.
    if (i + 3 < line.size()) {
      ASSERT_TRUE(recs.empty()) << "record before its line feed, at " << i;
    }
    got.insert(got.end(), recs.begin(), recs.end());
  }
  ASSERT_EQ(got, std::vector<UpdRecord>{chunk});
  EXPECT_EQ(base64::decode(got[0].get_if<R::Chunk>()->data_b64), data);
}

// The hand-built chunk line is the record codec's line for the same chunk, whatever the id
// holds (every escape the JSON writer makes, every control character, text beyond ASCII),
// at offsets a writer through floating point would round, and for every padding of the
// base64.
TEST(UpdRecord, ChunkLineIsTheRecordsLine) {
  std::vector<uint8_t> big(65536);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> every_byte(256);
  for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<uint8_t>(i);
  // Lengths 0 to 3 cover no output, two padding characters, one and none. The 65,536 bytes are a
  // chunk of the largest size.
  const std::vector<std::vector<uint8_t>> datas = {{}, {0xff}, {1, 2}, {0, 0, 0}, every_byte, big};
  std::string controls;
  // Starts at zero, and appending one char at a time keeps that NUL in the string.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7f';
  // Besides quotes and backslashes, these hold the line separators U+2028, U+2029 and U+0085, and
  // a four-byte character. The id with a NUL inside is given an explicit length, since
  // construction from a bare literal would stop at the NUL.
  const std::vector<std::string> ids = {
      "upd-1", "", "q\"uote\\back", "tab\tnl\n\x01", "\xc3\xa9\xe2\x80\xa8", controls,
      "/slash/", "\\u0041 is not an escape", "\xe2\x80\xa9\xc2\x85\xf0\x9f\x98\x80", std::string(300, '"'),
      std::string("nul\0inside", 11)};
  // 2^53 + 1 is the first whole number a double cannot hold and would come out as 2^53. The values
  // 2^63 - 1 and 2^63 lie on either side of the signed 64-bit limit.
  const std::vector<uint64_t> offsets = {0,
                                         1,
                                         65536,
                                         (uint64_t{1} << 53) + 1,
                                         (uint64_t{1} << 63) - 1,
                                         uint64_t{1} << 63,
                                         18446744073709551615u};
  for (const auto& id : ids)
    for (uint64_t off : offsets)
      for (const auto& d : datas) {
        // Text already in the buffer proves that the writer appends rather than replaces. Its six
        // characters are skipped before the line is read back.
        std::string out = "before";
        R::append_chunk_line(out, id, off, d);
        const UpdRecord rec = R::Chunk{id, off, base64::encode(d)};
        ASSERT_EQ(out, "before" + line_text(rec)) << text::debug_quote(id) << " " << off << " " << d.size();
        EXPECT_EQ(read(std::string_view(out).substr(6)), std::vector<UpdRecord>{rec});
      }
}

// An id that is not UTF-8 cannot be written by either: both stop the program alike (the
// reader never yields such an id, so only a fault of our own could hand one in).
TEST(UpdRecord, ChunkLineOfAnIdThatIsNotUtf8StopsAsTheRecordsLineDoes) {
  // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an overlong slash,
  // the surrogate U+D800, and U+110000, one past the last code point.
  const std::vector<std::string> ids = {"\xff", "cut \xc3", "over\xc0\xaflong", "\xed\xa0\x80 surrogate",
                                        "\xf4\x90\x80\x80 past U+10FFFF"};
  const std::vector<uint8_t> data = {1, 2, 3};
  for (const auto& id : ids) {
    // A death test runs its statement in a child process, so the loop goes on to the next id after
    // the stop.
    EXPECT_DEATH(line_text(R::Chunk{id, 7, base64::encode(data)}), "wire record serializes") << text::debug_quote(id);
    EXPECT_DEATH(
        {
          std::string out;
          R::append_chunk_line(out, id, 7, data);
        },
        "wire record serializes")
        << text::debug_quote(id);
  }
}

TEST(UpdRecord, DebugText) {
  EXPECT_EQ(UpdRecord(R::Query{"upd-1", 3, "stable"}).debug_text(),
            R"(Query { upd_id: "upd-1", current_version: 3, channel: "stable" })");
  // Present and absent facts are mixed so that both forms appear for a text and for a number.
  EXPECT_EQ(UpdRecord(R::Status{"u", "lab", {}, 2, {}}).debug_text(),
            R"(Status { upd_id: "u", channel: Some("lab"), staged_version: None, applied_version: Some(2), last_outcome: None })");
  EXPECT_EQ(UpdRecord(R::Err{"u", "a\"b\n"}).debug_text(), R"(Err { upd_id: "u", message: "a\"b\n" })");
}

}  // namespace
}  // namespace kov
