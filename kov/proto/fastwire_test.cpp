#include "kov/proto/fastwire.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/connwriter.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Every byte value once, in order.
std::vector<uint8_t> every_byte() {
  std::vector<uint8_t> b(256);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// n bytes of a pattern that is not base64-friendly (every value turns up).
std::vector<uint8_t> patterned(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + n);
  return b;
}

// The record codec's own text of an envelope: the value its field table builds, dumped.
json::Decoded<std::string> record_text(const Envelope& env) { return json::try_dump(json::encode(env)); }

// A body copied so that its last byte is the last byte before an unmapped page: a read
// past the end of the body faults at once instead of reading whatever follows.
class GuardedBody {
 public:
  explicit GuardedBody(std::string_view body) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t data_pages = (body.size() + page - 1) / page + 1;
    len_ = (data_pages + 1) * page;
    void* m = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(m);
    char* guard = base_ + data_pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) std::abort();
    char* start = guard - body.size();
    std::memcpy(start, body.data(), body.size());
    view_ = std::string_view(start, body.size());
  }
  GuardedBody(const GuardedBody&) = delete;
  GuardedBody& operator=(const GuardedBody&) = delete;
  ~GuardedBody() { ::munmap(base_, len_); }
  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  size_t len_ = 0;
  std::string_view view_;
};

// ------------------------------------------------------------ writers

// Any envelope's hand-built body is the record codec's text of it, escapes included, and
// parses back to the envelope; text that is not UTF-8 is refused by both.
TEST(FastWire, EnvelopeBodyIsTheRecordCodecsText) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
  Envelope versioned("k", json::Value::parse(R"({"b":[1,-2,3.5,true,null],"a":{"x":"y"}})"));
  versioned.protocol_version = 0;
  Envelope highest("hello", json::Value::parse(R"({"protocol_version":1,"role":"brain"})"));
  highest.protocol_version = std::numeric_limits<uint32_t>::max();
  const std::vector<Envelope> cases = {
      Envelope("sessions", nullptr),
      Envelope("", json::Value::object()),
      Envelope("error", json::encode(ErrorEvent{"bad \"spawn\" payload: \xC3\xA9\n\\\t\x01\x1f\x7f"})),
      Envelope(every_ascii, every_ascii),
      Envelope("k\xE2\x82\xAC", "\xF0\x9F\x98\x80 \xE2\x80\xA8"),
      versioned,
      highest,
      Envelope("n", json::Value::parse(R"([18446744073709551615,-9223372036854775808,0])")),
      Envelope("big", std::string(1 << 20, 'a')),
      msg::output_event(kMax, kMax, every_byte()),
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env.kind.substr(0, 40));
    std::string out = "head";
    ASSERT_TRUE(fastwire::append_envelope(out, env).has_value());
    auto want = record_text(env);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(out.substr(4), *want);
    auto back = codec::parse_frame(std::string_view(out).substr(4));
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, env);
    EXPECT_EQ(json::dump(back->payload), json::dump(env.payload));  // key order too
  }
  json::Value nested = json::Value::object();
  nested["x"] = json::Value::array({"ok", std::string("\xed\xa0\x80")});
  for (const auto& bad : {Envelope("\xff", nullptr), Envelope("k", std::string("a\xC3")), Envelope("k", nested)}) {
    std::string out;
    EXPECT_FALSE(fastwire::append_envelope(out, bad).has_value());
    EXPECT_FALSE(record_text(bad).has_value());
  }
}

// A "net-stream-send" body built by hand is its request's envelope byte for byte, and the
// reader takes it back with the same fields.
TEST(FastWire, StreamSendBodyIsItsRequestsEnvelope) {
  struct Case {
    uint64_t stream;
    std::vector<uint8_t> data;
    std::optional<uint64_t> op;
    bool finish;
  };
  const std::vector<Case> cases = {
      {0, {}, std::nullopt, false},
      {0, {}, 0, true},
      {kMax, bytes("a"), kMax, false},
      {1, bytes("ab"), std::nullopt, true},
      {12, bytes("abc"), 7, false},
      {7, every_byte(), 5, true},
      {7, patterned(200'000), std::nullopt, false},
      {kMax, patterned(65'536), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("stream {} size {}", c.stream, c.data.size()));
    std::string out;
    fastwire::append_stream_send(out, c.stream, c.data, c.op, c.finish);
    const NetStreamSendReq req{c.stream, base64::encode(c.data), c.op, c.finish};
    const Envelope env(NetStreamSendReq::wire_kind, json::encode(req));
    EXPECT_EQ(out, record_text(env).value());
    auto back = codec::parse_frame(out);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, env);
    auto view = fastwire::peek_net_stream_send(out);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->stream_id, c.stream);
    EXPECT_EQ(view->data_b64, req.data_b64);
    EXPECT_EQ(view->op_id, c.op);
    EXPECT_EQ(view->finish, c.finish);
  }
}

// A data event's body built by hand ("output" and "net-stream-data") is its event's
// envelope byte for byte, its size is known before it is built, and the stream event is
// read back with the same fields and bytes.
TEST(FastWire, DataEventBodyIsItsEventsEnvelope) {
  struct Case {
    uint64_t id, seq;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> cases = {
      {0, 0, {}},       {1, 0, bytes("a")},       {7, 1, bytes("ab")},        {7, 2, bytes("abc")},
      {42, 99, every_byte()}, {kMax, kMax, patterned(8192)}, {3, 4, patterned(65'536)}, {9, 10, patterned(1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("id {} seq {} size {}", c.id, c.seq, c.data.size()));
    struct Form {
      std::string_view kind, key;
      Envelope env;
    };
    const Form forms[] = {
        {OutputEvent::wire_kind, "session_id", msg::output_event(c.id, c.seq, c.data)},
        {NetStreamData::wire_kind, "stream_id", msg::net_stream_data_event(c.id, c.seq, c.data)},
    };
    for (const auto& f : forms) {
      std::string out;
      fastwire::append_data_event(out, f.kind, f.key, c.id, c.seq, c.data);
      EXPECT_EQ(out, record_text(f.env).value()) << f.kind;
      EXPECT_EQ(fastwire::data_event_size(f.kind, f.key, c.id, c.seq, c.data.size()), out.size()) << f.kind;
      auto back = codec::parse_frame(out);
      ASSERT_TRUE(back.has_value()) << back.error().text;
      EXPECT_EQ(*back, f.env);
      // The connection writer's frame is that body behind its length.
      auto frame = connwriter::data_event_frame(f.kind, f.key, c.id, c.seq, c.data);
      EXPECT_EQ(*frame, testing::frame_bytes(out));
      EXPECT_EQ(connwriter::data_event_frame_size(f.kind, f.key, c.id, c.seq, c.data.size()), frame->size());
    }
    auto read = fastwire::read_net_stream_data(record_text(forms[1].env).value());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->stream_id, c.id);
    EXPECT_EQ(read->seq, c.seq);
    EXPECT_EQ(read->data, c.data);
  }
}

// ------------------------------------------------------------ readers

// A body that a peek either reads or leaves to the parse.
struct PeekCase {
  std::string body;
  bool read;
};

// `peek` reads the case's body exactly when it should, and what it reads (where its data
// decodes) is what the full parse gives: `same` compares the fields. The body is read
// where a byte past its end cannot be read.
template <class Parsed, class Peek, class Same>
void expect_peek_as_parse(const PeekCase& c, std::string_view kind, Peek peek, Same same) {
  const std::string_view shown = std::string_view(c.body).substr(0, 120);
  SCOPED_TRACE(shown);
  GuardedBody body(c.body);
  auto view = peek(body.view());
  ASSERT_EQ(view.has_value(), c.read);
  if (!view || !base64::decode(view->data_b64)) return;
  auto env = codec::parse_frame(c.body);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->kind, kind);
  auto parsed = json::decode<Parsed>(env->payload);
  ASSERT_TRUE(parsed.has_value());
  same(*view, *parsed);
}

// A "net-stream-send" body read without parsing it: the plain form BrainClient writes is
// read, with the same fields parsing and decoding it give; any other form is left to the
// parse. Where the data holds more than base64 symbols, decoding it fails (and the caller
// parses instead), so no view of a body ever disagrees with its parse.
TEST(Msg, StreamSendBodiesReadWithoutParsing) {
  const std::string big(90'000, 'Q');
  const PeekCase cases[] = {
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":false}})", true},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":0,"data_b64":"","op_id":0,"finish":true}})", true},
      {R"({"protocol_version":4294967295,"kind":"net-stream-send","payload":{"stream_id":18446744073709551615,"data_b64":")" +
           big + R"(","op_id":18446744073709551615,"finish":false}})",
       true},
      // Read, but the data does not decode as base64: escapes, other characters.
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk\u003d","finish":false}})", true},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"a k=","finish":false}})", true},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk\","finish":false}})", true},
      // Left to the parse.
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aG\"k=","finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"data_b64":"aGk=","stream_id":5,"finish":false}})", false},
      {R"({"protocol_version": 1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":05,"data_b64":"aGk=","finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5.0,"data_b64":"aGk=","finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":-5,"data_b64":"aGk=","finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":18446744073709551616,"data_b64":"aGk=","finish":false}})", false},
      {R"({"protocol_version":4294967296,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","op_id":null,"finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":0}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":false}} )", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":false},"x":1})", false},
      {R"({"protocol_version":1,"kind":"net-stream-sends","payload":{"stream_id":5,"data_b64":"aGk=","finish":false}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=)", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":false})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":tru}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":)", false},
      {R"({"protocol_version":)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    expect_peek_as_parse<NetStreamSendReq>(c, "net-stream-send", fastwire::peek_net_stream_send,
                                           [](const auto& view, const NetStreamSendReq& req) {
                                             EXPECT_EQ(view.stream_id, req.stream_id);
                                             EXPECT_EQ(view.op_id, req.op_id);
                                             EXPECT_EQ(view.finish, req.finish);
                                             EXPECT_EQ(view.data_b64, req.data_b64);
                                           });
  }
  // What BrainClient writes is read.
  testing::MemWriter w;
  ASSERT_TRUE(codec::write_frame(w, Envelope("net-stream-send", json::encode(NetStreamSendReq{7, "aGk=", 9, true}))));
  auto view = fastwire::peek_net_stream_send(std::string_view(w.bytes).substr(4));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->stream_id, 7u);
  EXPECT_EQ(view->data_b64, "aGk=");
  EXPECT_EQ(view->op_id, 9u);
  EXPECT_TRUE(view->finish);
}

// A "net-stream-data" body is read without parsing exactly when it has the compact form
// the network host writes; what is read is what the parse gives, and the decoded read
// gives the bytes the parse's data_b64 decodes to, or nothing where that text does not
// decode.
TEST(Msg, PeekNetStreamDataReadsOnlyTheCompactForm) {
  const std::string big = base64::encode(std::string(70'000, 'z'));
  const std::string head = R"({"protocol_version":1,"kind":"net-stream-data","payload":)";
  const PeekCase cases[] = {
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aGk="}})", true},
      {head + R"({"stream_id":0,"seq":18446744073709551615,"data_b64":""}})", true},
      {R"({"protocol_version":4294967295,"kind":"net-stream-data","payload":{"stream_id":18446744073709551615,"seq":3,"data_b64":")" +
           big + R"("}})",
       true},
      // Read, but the data does not decode as base64.
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aGk\u003d"}})", true},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aG"k="}})", true},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aGk=","x":"aGk="}})", true},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"QR=="}})", true},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aGk"}})", true},
      // Left to the parse.
      {head + R"({"seq":0,"stream_id":5,"data_b64":"aGk="}})", false},
      {head + R"({"stream_id":5,"data_b64":"aGk="}})", false},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aGk=","x":1}})", false},
      {head + R"({"stream_id":5,"seq":01,"data_b64":"aGk="}})", false},
      {head + R"({"stream_id":5,"seq":1e2,"data_b64":"aGk="}})", false},
      {head + R"({"stream_id":5,"seq":18446744073709551616,"data_b64":"aGk="}})", false},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aGk="}} )", false},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"aGk="})", false},
      {head + R"({"stream_id":5,"seq":0,"data_b64":"}})", false},
      {head + R"({"stream_id":5,"seq":0,"data_b64":")", false},
      {head + R"({"stream_id":5,"seq":)", false},
      {R"({"protocol_version":4294967296,"kind":"net-stream-data","payload":{"stream_id":5,"seq":0,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":5,"seq":0,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1, "kind":"net-stream-data","payload":{"stream_id":5,"seq":0,"data_b64":"aGk="}})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    expect_peek_as_parse<NetStreamData>(c, "net-stream-data", fastwire::peek_net_stream_data,
                                        [](const auto& view, const NetStreamData& ev) {
                                          EXPECT_EQ(view.stream_id, ev.stream_id);
                                          EXPECT_EQ(view.seq, ev.seq);
                                          EXPECT_EQ(view.data_b64, ev.data_b64);
                                        });
    GuardedBody body(c.body);
    auto read = fastwire::read_net_stream_data(body.view());
    auto view = fastwire::peek_net_stream_data(c.body);
    const bool decodes = view && base64::decode(view->data_b64).has_value();
    ASSERT_EQ(read.has_value(), decodes) << c.body.substr(0, 120);
    if (read) {
      EXPECT_EQ(read->data, base64::decode(view->data_b64).value());
      EXPECT_EQ(read->stream_id, view->stream_id);
      EXPECT_EQ(read->seq, view->seq);
    }
  }
  // What the network host writes is read.
  const std::vector<uint8_t> data{'h', 'i', '!'};
  auto frame = connwriter::data_event_frame("net-stream-data", "stream_id", 7, 9, data);
  auto view = fastwire::peek_net_stream_data(std::string_view(*frame).substr(4));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->stream_id, 7u);
  EXPECT_EQ(view->seq, 9u);
  EXPECT_EQ(view->data_b64, "aGkh");
}

// Whatever a body's bytes, cut or changed anywhere: a fast read that takes the body (and
// whose data decodes, as its callers require) agrees with the full parse, which accepts the
// body too; no read looks past the body's end. A read that refuses leaves the body to the
// parse, which may accept or reject it.
TEST(FastWire, ReadsOfCutAndChangedBodiesNeverDisagreeWithTheParse) {
  std::string send_op, send_plain, data_body;
  fastwire::append_stream_send(send_op, kMax, bytes("hi!?"), 12, true);
  fastwire::append_stream_send(send_plain, 5, bytes("ab"), std::nullopt, false);
  fastwire::append_data_event(data_body, NetStreamData::wire_kind, "stream_id", 3, 10, bytes("xyz!"));
  const char changes[] = {'"', '\\', '}', '{', ',', ':', '0', ' ', '9', 'e', '-', '.', '\0', '\xff', '\x80', 'a', 'A', '=', '+', '/'};

  size_t taken = 0, checked = 0;
  auto check = [&](const std::string& body) {
    ++checked;
    GuardedBody guarded(body);
    const std::string_view b = guarded.view();
    if (auto v = fastwire::peek_net_stream_send(b); v && base64::decode(v->data_b64)) {
      ++taken;
      auto env = codec::parse_frame(body);
      ASSERT_TRUE(env.has_value()) << body;
      ASSERT_EQ(env->kind, "net-stream-send") << body;
      auto req = json::decode<NetStreamSendReq>(env->payload);
      ASSERT_TRUE(req.has_value()) << body;
      EXPECT_EQ(*req, (NetStreamSendReq{v->stream_id, std::string(v->data_b64), v->op_id, v->finish})) << body;
    }
    if (auto r = fastwire::read_net_stream_data(b)) {
      ++taken;
      auto env = codec::parse_frame(body);
      ASSERT_TRUE(env.has_value()) << body;
      ASSERT_EQ(env->kind, "net-stream-data") << body;
      auto ev = json::decode<NetStreamData>(env->payload);
      ASSERT_TRUE(ev.has_value()) << body;
      EXPECT_EQ(ev->stream_id, r->stream_id) << body;
      EXPECT_EQ(ev->seq, r->seq) << body;
      EXPECT_EQ(base64::decode(ev->data_b64).value(), r->data) << body;
    }
  };
  for (const std::string& seed : {send_op, send_plain, data_body}) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) check(seed.substr(0, cut));
    for (size_t at = 0; at < seed.size(); ++at) {
      for (char ch : changes) {
        std::string changed = seed;
        changed[at] = ch;
        check(changed);
        std::string inserted = seed;
        inserted.insert(at, 1, ch);
        check(inserted);
      }
      std::string dropped = seed;
      dropped.erase(at, 1);
      check(dropped);
    }
  }
  // The seeds themselves and the changes that keep them well formed (another digit or
  // base64 symbol) are taken: the sweep reaches the fast path.
  EXPECT_GT(taken, 3u);
  EXPECT_GT(checked, 3u * 100u);
}

}  // namespace
}  // namespace kov
