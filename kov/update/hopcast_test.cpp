/*
 * Drives both ends of an update transfer over one stream, the serving side and the pulling side,
 * along with the status query and the table that turns a status report into a convergence row. A
 * scripted link plays the peer and the broker: a test queues the events that will come in, calls
 * one hopcast function, then compares the returned outcome, the records sent and the contents of
 * the release cache. The link ignores deadlines, so the order of queued events is the timing of a
 * test. Serving reads a cache that must be staged beforehand, while pulling fills one by way of a
 * scratch file.
 */
#include "kov/update/hopcast.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>

#include "kov/base/base64.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/proto/brain.hpp"
#include "kov/proto/ndjson.hpp"
#include "kov/update/testing/update_fixtures.hpp"
#include "kov/update/update.hpp"

namespace kov {
namespace {

using fixtures::bytes_of;
using fixtures::query_lines;
using Event = UpdateLink::Event;
namespace fs = std::filesystem;

// net_stream_open hands out this same id, so events queued with the default stream belong to the
// stream under test on the serving and the pulling side alike. Passing another id plays unrelated
// traffic.
constexpr uint64_t kStream = 9;

// A peer played from a script: events are handed out in order, sends are recorded. An
// exhausted script is an error, so a state machine that waits for more never hangs.
class ScriptedLink : public UpdateLink {
 public:
  struct Sent {
    uint64_t stream;
    std::vector<UpdRecord> records;
    bool finish;
    size_t bytes;
  };

  void data(const UpdRecord& r, uint64_t stream = kStream) { data_raw(r.to_line(), stream); }
  // The bytes go into one event exactly as given, so a single event can carry several records,
  // such as a Query directly followed by a Fetch.
  void data_raw(std::vector<uint8_t> bytes, uint64_t stream = kStream) {
    events.push_back(Event{Event::Kind::StreamData, stream, std::move(bytes), {}});
  }
  void eof(uint64_t stream = kStream) { events.push_back(Event{Event::Kind::StreamEof, stream, {}, {}}); }
  // An error event carries stream 0 and not kStream. The code under test still has to end on it,
  // so it must not filter errors by stream id.
  void error(std::string m) { events.push_back(Event{Event::Kind::Error, 0, {}, std::move(m)}); }

  Result<uint64_t> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id) override {
    opened.emplace_back(conn_id, op_id);
    return kStream;
  }
  Status net_stream_subscribe(uint64_t stream_id, uint64_t from_seq) override {
    subscribed.emplace_back(stream_id, from_seq);
    return {};
  }
  Status net_stream_send(uint64_t stream_id, std::span<const uint8_t> data, bool finish) override {
    // The reader is new for each send, so a record split over two sends would not be joined here.
    // An empty send yields no records.
    NdjsonReader r;
    sent.push_back(Sent{stream_id, r.push<UpdRecord>(data), finish, data.size()});
    // Cannot underflow, since answered is an earlier value of sent.size(). If a mark taken after
    // two sends has been answered, the third send leaves 3 - 2 = 1 unanswered. With marks off,
    // answered stays 0 and this is just the number of sends.
    most_unanswered = std::max(most_unanswered, sent.size() - answered);
    // Runs after the send has been recorded, so the callback sees sent.size() with this send
    // counted and can use that number to act once.
    if (after_send) after_send(*this);
    return {};
  }
  // What has arrived comes first; then, as a broker would once the caller waits, the
  // oldest mark's answer; then the script.
  Result<Event> next_event_within(std::optional<std::chrono::steady_clock::time_point>) override {
    if (auto ev = take_arrived()) return std::move(*ev);
    if (!marks_at.empty()) {
      // One mark is answered per wait, and it covers the sends made before that mark, not those
      // made since. A caller that never waits therefore never gets its sends answered.
      answered = marks_at.front();
      marks_at.pop_front();
      return Event{Event::Kind::Mark, 0, {}, {}};
    }
    if (events.empty()) return io_error(IoKind::Other, "script ended");
    Event e = std::move(events.front());
    events.pop_front();
    return e;
  }
  // Looks at arrived alone. What is left in events stays invisible until the caller waits, which
  // lets a test separate events that are already there from events that are still to come.
  Result<std::optional<Event>> ready_event() override { return take_arrived(); }
  // False tells the caller that no answer will follow, so it must not wait for one. Otherwise the
  // mark remembers how many sends came before it.
  Result<bool> send_mark() override {
    if (!marks) return false;
    marks_at.push_back(sent.size());
    return true;
  }
  std::optional<Event> take_arrived() {
    if (arrived.empty()) return std::nullopt;
    Event e = std::move(arrived.front());
    arrived.pop_front();
    return e;
  }
  // A send is judged by its first record, and an empty finishing send counts for no kind.
  size_t count_sent(std::string_view kind) const {
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) {
      return !s.records.empty() && s.records[0].kind() == kind;
    }));
  }

  // The kinds of everything sent, with "+fin" on sends that finish, "" for an empty send.
  std::vector<std::string> sent_kinds() const {
    std::vector<std::string> out;
    for (const auto& s : sent) {
      std::string k = s.records.empty() ? "" : std::string(s.records[0].kind());
      out.push_back(s.finish ? k + "+fin" : k);
    }
    return out;
  }

  std::deque<Event> events;
  // Events that are there already when the caller looks without waiting.
  std::deque<Event> arrived;
  // Plays the broker after each send (an error it writes back, say).
  std::function<void(ScriptedLink&)> after_send;
  // With marks, a mark is answered only once the caller waits for an event; the sends
  // before it then count as answered. The most sends ever unanswered at once.
  bool marks = false;
  // One entry for each mark not yet answered, oldest first, holding the number of sends made
  // before it.
  std::deque<size_t> marks_at;
  size_t answered = 0;
  size_t most_unanswered = 0;
  std::vector<Sent> sent;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> opened;
  std::vector<std::pair<uint64_t, uint64_t>> subscribed;
};

// Made of letters only, so that its upper-case form is a different string and the roster's case
// rule can be tested.
const std::string kMember = std::string(64, 'a');

// Gives each test a home directory and a root directory of its own. Caches are opened by name
// below the root, so two names in one test never share staged files.
class HopcastTest : public ::testing::Test {
 protected:
  void SetUp() override { home_env_.emplace("KOV_HOME", home_.str()); }

  ReleaseCache cache(const std::string& name) { return ReleaseCache::open(root_.path() / name); }
  // Byte i is (7i + 3) mod 256, so three bytes come out as 3, 10, 17. The pattern repeats every
  // 256 bytes, and 65536 is a multiple of that, so full chunks have equal contents. Chunk offsets
  // therefore need a check of their own next to the comparison of the joined bytes.
  std::vector<uint8_t> artifact(size_t n) {
    std::vector<uint8_t> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(i * 7 + 3);
    return a;
  }

  TempDir home_{"kov-hop-home"};
  TempDir root_{"kov-hop"};
  // The serving node's own key policy; only a status answer reads it.
  const KeyPolicy own_ = fixtures::key_policy(0);
  // Filled in SetUp. As the last member it is destroyed first, while the home directory whose path
  // it was given still exists.
  std::optional<env::ScopedVar> home_env_;
};

// ---------------------------------------------------------------- serving

TEST_F(HopcastTest, ServeChunksTheArtifact) {
  // Sizes on both sides of the chunk limit: an empty artifact needs no chunk, 65536 bytes fill
  // exactly one, 65537 add a second chunk of one byte, and 153600 give two full chunks and a rest
  // of 22528.
  struct Case {
    size_t size;
    std::vector<uint64_t> offsets;
  } cases[] = {{0, {}}, {65536, {0}}, {65537, {0, 65536}}, {153600, {0, 65536, 131072}}};
  for (const auto& c : cases) {
    auto rc = cache(fmt::format("serve-{}", c.size));
    auto art = artifact(c.size);
    // Staging has to come before the serve, which makes its offer from what the cache holds.
    // Version 6 is newer than the 5 named in the Query, so an offer is due.
    ASSERT_TRUE(rc.stage_release(fixtures::signed_release(6, art), art));
    ScriptedLink link;
    link.data(UpdRecord(UpdRecord::Query{"upd-1", 5, "stable"}));
    link.data(UpdRecord(UpdRecord::Fetch{"upd-1"}));
    auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, own_, rc, fixtures::trusted_roster({kMember}));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, UpdateServeOutcome(UpdateServeOutcome::Served{c.size})) << out->text();
    ASSERT_EQ(link.subscribed, (std::vector<std::pair<uint64_t, uint64_t>>{{kStream, 0}}));
    // Offer, the chunks, Done with finish.
    ASSERT_EQ(link.sent.size(), c.offsets.size() + 2) << c.size;
    EXPECT_EQ(link.sent.front().records.at(0).kind(), "offer");
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      // The offer is send 0, so chunk i is send i + 1.
      const auto* ch = link.sent[i + 1].records.at(0).get_if<UpdRecord::Chunk>();
      ASSERT_TRUE(ch);
      EXPECT_EQ(ch->offset, c.offsets[i]);
      EXPECT_FALSE(link.sent[i + 1].finish);
      auto b = base64::decode(ch->data_b64).value();
      // The limit is on the decoded bytes. The base64 text of a full chunk is longer, 87384
      // characters for 65536 bytes.
      EXPECT_LE(b.size(), 65536u);
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(joined, art);
    const auto* done = link.sent.back().records.at(0).get_if<UpdRecord::Done>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->total, c.size);
    EXPECT_TRUE(link.sent.back().finish);
  }
}

// A peer that is refused gets the same up_to_date answer as one with nothing newer to fetch, so
// the wire does not tell it that it was turned away. The difference shows only in the outcome
// returned locally.
TEST_F(HopcastTest, ServeGateAndOfferRule) {
  auto rc = cache("gate");
  auto art = artifact(10);
  ASSERT_TRUE(rc.stage_release(fixtures::signed_release(6, art), art));
  // The key is trusted first and tombstoned afterwards, so the row shows that a tombstone
  // outweighs the trust entry for the same key.
  RosterStore tombstoned = fixtures::trusted_roster({kMember});
  tombstoned.tombstone("home", kMember, "1");
  // Roster keys are matched letter by letter: the same hex digits in capitals name a different
  // member.
  std::string upper = kMember;
  for (char& ch : upper) ch = 'A';
  struct Case {
    std::string name;
    RosterStore roster;
    uint64_t current;
    std::string channel;
    std::vector<std::string> sent;
    UpdateServeOutcome outcome;
  } cases[] = {
      {"member, newer", fixtures::trusted_roster({kMember}), 5, "stable", {"offer"}, UpdateServeOutcome::Detached{}},
      {"member, same version", fixtures::trusted_roster({kMember}), 6, "stable", {"up_to_date+fin"},
       UpdateServeOutcome::UpToDate{}},
      {"member, other channel", fixtures::trusted_roster({kMember}), 5, "beta", {"up_to_date+fin"},
       UpdateServeOutcome::UpToDate{}},
      {"other letter case", fixtures::trusted_roster({upper}), 5, "stable", {"up_to_date+fin"},
       UpdateServeOutcome::Refused{}},
      {"tombstoned", tombstoned, 5, "stable", {"up_to_date+fin"}, UpdateServeOutcome::Refused{}},
      {"stranger", fixtures::trusted_roster({std::string(fixtures::UNTRUSTED_PEER_ID)}), 5, "stable",
       {"up_to_date+fin"}, UpdateServeOutcome::Refused{}},
  };
  for (auto& c : cases) {
    ScriptedLink link;
    link.data(UpdRecord(UpdRecord::Query{"upd-1", c.current, c.channel}));
    // After an offer the serve waits for a Fetch, and the end of the stream turns that wait into
    // Detached. The other rows have already finished with their first send.
    link.eof();
    auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, own_, rc, c.roster);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text;
    EXPECT_EQ(*out, c.outcome) << c.name << ": " << out->text();
    auto kinds = link.sent_kinds();
    // An offer leaves the sending side open, so a detached serve closes it with an empty finishing
    // send. The expected list becomes offer, +fin.
    if (c.outcome == UpdateServeOutcome(UpdateServeOutcome::Detached{})) c.sent.push_back("+fin");
    EXPECT_EQ(kinds, c.sent) << c.name;
  }
}

// Ignoring means giving no answer at all. The list of sent kinds is compared exactly, so an error
// record written in reply to a stray Fetch would fail the test as well as a stray chunk would.
TEST_F(HopcastTest, ServeIgnoresFetchForAnotherIdAndOtherStreams) {
  auto rc = cache("fetch-id");
  auto art = artifact(5);
  ASSERT_TRUE(rc.stage_release(fixtures::signed_release(6, art), art));
  ScriptedLink link;
  link.data(UpdRecord(UpdRecord::Fetch{"upd-1"}));  // before any offer
  link.data(UpdRecord(UpdRecord::Query{"upd-1", 5, "stable"}));
  link.data(UpdRecord(UpdRecord::Fetch{"upd-2"}));
  link.data(UpdRecord(UpdRecord::Fetch{"upd-1"}), kStream + 1);  // another stream
  // Taken for the serve's own end of stream, this would give Detached instead of Served.
  link.eof(kStream + 1);
  link.data(UpdRecord(UpdRecord::Fetch{"upd-1"}));
  auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, own_, rc, fixtures::trusted_roster({kMember}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, UpdateServeOutcome(UpdateServeOutcome::Served{5}));
  EXPECT_EQ(link.sent_kinds(), (std::vector<std::string>{"offer", "chunk", "done+fin"}));
}

// Two kinds of failure are kept apart. An artifact that cannot be read is told to the peer in an
// Err record and comes back as a successful Result holding Failed; an error event from the link
// comes back as a failed Result with its text unchanged.
TEST_F(HopcastTest, ServeUnreadableArtifactsAndErrors) {
  auto rc = cache("unreadable");
  auto set = fixtures::signed_update_set(6, bytes_of("cur"), bytes_of("oth"));
  std::map<std::string, std::vector<uint8_t>> arts{{std::string(release::current_platform()), {'c', 'u', 'r'}}};
  ASSERT_TRUE(rc.stage_update_set(set, arts));
  {
    ScriptedLink link;  // a set is staged: no single artifact
    link.data(UpdRecord(UpdRecord::Query{"upd-1", 5, "stable"}));
    link.data(UpdRecord(UpdRecord::Fetch{"upd-1"}));
    auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, own_, rc, fixtures::trusted_roster({kMember}));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->is<UpdateServeOutcome::Failed>()) << out->text();
    const auto* err = link.sent.back().records.at(0).get_if<UpdRecord::Err>();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message.starts_with("artifact unreadable: ")) << err->message;
    // The local outcome keeps the bare reason, while the record for the peer puts a prefix before
    // it. The std::get would throw on another outcome, which the assertion on Failed above rules
    // out.
    const auto& bare = std::get<UpdateServeOutcome::Failed>(out->value).message;
    EXPECT_EQ(err->message, "artifact unreadable: " + bare);
    EXPECT_EQ(err->message.find(root_.str()), std::string::npos) << "a local path reached the peer";
  }
  {
    ScriptedLink link;
    link.data(UpdRecord(UpdRecord::Query{"upd-1", 5, "stable"}));
    // The platform asked for is not in the staged set, and the error names it back to the peer.
    link.data(UpdRecord(UpdRecord::FetchArtifact{"upd-1", "riscv-none"}));
    auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, own_, rc, fixtures::trusted_roster({kMember}));
    ASSERT_TRUE(out);
    const auto* err = link.sent.back().records.at(0).get_if<UpdRecord::Err>();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message.starts_with("artifact for platform riscv-none unreadable: ")) << err->message;
    EXPECT_EQ(err->message.find(root_.str()), std::string::npos) << "a local path reached the peer";
  }
  {
    ScriptedLink link;
    link.error("no such stream 9");
    auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, own_, rc, fixtures::trusted_roster({kMember}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "no such stream 9");
  }
  {
    // Up to date, then a fetch in the same data event: the fetch is never looked at.
    auto newer = cache("upto");
    ScriptedLink link;
    auto both = UpdRecord(UpdRecord::Query{"upd-1", 5, "stable"}).to_line();
    auto f = UpdRecord(UpdRecord::Fetch{"upd-1"}).to_line();
    both.insert(both.end(), f.begin(), f.end());
    link.data_raw(both);
    // Nothing is staged in this cache, so there is nothing to offer and the Query is answered with
    // up_to_date whatever version it names.
    auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, own_, newer, fixtures::trusted_roster({kMember}));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, UpdateServeOutcome(UpdateServeOutcome::UpToDate{}));
    EXPECT_EQ(link.sent_kinds(), (std::vector<std::string>{"up_to_date+fin"}));
  }
}

// A stranger's status query is answered too, but with nothing except its own id echoed back. Such
// an empty report is what the convergence table further down reads as Offline.
TEST_F(HopcastTest, ServeStatus) {
  auto rc = cache("status");
  auto art = artifact(3);
  ASSERT_TRUE(rc.stage_release(fixtures::signed_release(6, art), art));
  // Applied version 4 differs from staged version 6, so a status that swapped the two fields would
  // not match.
  ASSERT_TRUE(rc.mark_applied(4));
  ASSERT_TRUE(rc.record_outcome("staged"));
  // The channel reported is the one of the policy handed in, not of any key file in the
  // process's home.
  std::filesystem::create_directories(home_.path() / "identity");
  std::ofstream(home_.path() / "identity" / "release-keys.json") << R"({"keys":{},"channel":"home"})";
  KeyPolicy debug = own_;
  debug.channel = "debug";
  // Loading a policy from a path that does not exist still yields one, with the channel stable.
  // Neither expected channel is the home one written above, so reading that file would show up in
  // both cases.
  struct Case {
    const char* name;
    KeyPolicy policy;
    std::string channel;
  } cases[] = {{"no key file", KeyPolicy::load(root_.path() / "no-such-keys.json", 0, 0), "stable"},
               {"a pinned channel", debug, "debug"}};
  for (const auto& c : cases) {
    for (bool trusted : {true, false}) {
      ScriptedLink link;
      link.data(UpdRecord(UpdRecord::StatusQuery{"upds-3"}));
      // The untrusted case uses a roster that trusts some other peer, not an empty one, so the
      // refusal rests on this member being absent.
      auto roster = fixtures::trusted_roster({trusted ? kMember : std::string(fixtures::UNTRUSTED_PEER_ID)});
      auto out = hopcast::serve_update_stream(link, kStream, kMember, 0, c.policy, rc, roster);
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(*out, trusted ? UpdateServeOutcome(UpdateServeOutcome::StatusServed{})
                              : UpdateServeOutcome(UpdateServeOutcome::Refused{})) << c.name;
      ASSERT_EQ(link.sent.size(), 1u) << c.name;
      EXPECT_TRUE(link.sent[0].finish) << c.name;
      const auto* st = link.sent[0].records.at(0).get_if<UpdRecord::Status>();
      ASSERT_TRUE(st) << c.name;
      UpdRecord::Status want{"upds-3", {}, {}, {}, {}};
      if (trusted) want = {"upds-3", c.channel, 6, 4, std::string("staged")};
      EXPECT_EQ(*st, want) << c.name;
    }
  }
}

// ---------------------------------------------------------------- pulling

struct PullRun {
  Result<UpdatePullOutcome> out;
  ScriptedLink link;
};

// A flood of Queries: the serve looks at what has arrived before every send, has at most
// two sends its broker has not answered, and answers no more than its read-ahead holds.
TEST_F(HopcastTest, ServeUnderAQueryFlood) {
  auto rc = cache("flood");
  // Forty full chunks and a last one of five bytes, long enough for the limit on unanswered sends
  // to matter.
  auto art = artifact(40 * 65536 + 5);
  ASSERT_TRUE(rc.stage_release(fixtures::signed_release(6, art), art));
  auto serve = [&](ScriptedLink& link) {
    return hopcast::serve_update_stream(link, kStream, kMember, 0, own_, rc, fixtures::trusted_roster({kMember}));
  };
  {
    SCOPED_TRACE("the error of a failed send ends the serve before it answers the rest");
    ScriptedLink link;
    link.marks = true;
    link.data_raw(query_lines(2000, 1));
    link.after_send = [](ScriptedLink& l) {
      // The error goes to arrived, where the serve finds it by looking between sends without
      // waiting. A serve that did not look would go on to answer the remaining Queries.
      if (l.sent.size() == 2) l.arrived.push_back(Event{Event::Kind::Error, 0, {}, "peer unresponsive"});
    };
    auto out = serve(link);
    ASSERT_FALSE(out) << out->text();
    EXPECT_EQ(out.error().text, "peer unresponsive");
    // The error is there after the second send; the bound leaves room for one more before the
    // serve stops.
    EXPECT_LE(link.sent.size(), 3u);
  }
  {
    SCOPED_TRACE("Queries that pile up while the serve answers are answered only as far as its read-ahead");
    ScriptedLink link;
    link.data_raw(query_lines(1, 1));
    link.after_send = [](ScriptedLink& l) {
      // Acts after the first send only, or each later offer would bring in another pile of
      // Queries.
      if (l.sent.size() != 1) return;
      // Each event holds 50 Queries and starts where the previous one stopped: 2 for i = 0, 52 for
      // i = 1. The hundred events bring 5000 Queries, followed by the end of the stream.
      for (size_t i = 0; i < 100; ++i) l.arrived.push_back(Event{Event::Kind::StreamData, kStream, query_lines(50, 2 + 50 * i), {}});
      l.arrived.push_back(Event{Event::Kind::StreamEof, kStream, {}, {}});
    };
    auto out = serve(link);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, UpdateServeOutcome(UpdateServeOutcome::Detached{})) << out->text();
    // The bound follows the read-ahead and not the number of Queries that came in. Marks are off
    // in this block, so the limit on unanswered sends plays no part in it.
    EXPECT_LE(link.count_sent("offer"), 2 * hopcast::kServeReadAhead);
    EXPECT_EQ(link.sent_kinds().back(), "+fin");
  }
  {
    SCOPED_TRACE("a requester that waits for each answer is served whole, with a bounded number of sends unanswered");
    ScriptedLink link;
    link.marks = true;
    link.data(UpdRecord(UpdRecord::Query{"upd-1", 5, "stable"}));
    link.data(UpdRecord(UpdRecord::Fetch{"upd-1"}));
    auto out = serve(link);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, UpdateServeOutcome(UpdateServeOutcome::Served{art.size()})) << out->text();
    // The count is taken at each send, so the bound holds throughout the transfer and not just at
    // its end.
    EXPECT_LE(link.most_unanswered, hopcast::kServeSendsUnanswered);
    std::vector<std::string> want = {"offer"};
    want.insert(want.end(), 41, "chunk");
    want.push_back("done+fin");
    EXPECT_EQ(link.sent_kinds(), want);
    std::vector<uint8_t> joined;
    for (const auto& sent : link.sent) {
      if (const auto* ch = sent.records.at(0).get_if<UpdRecord::Chunk>()) {
        // The offset must equal the bytes joined so far, 0 and then 65536 and so on. That excludes
        // gaps, overlaps and reordering, which equal full chunks would otherwise hide.
        EXPECT_EQ(ch->offset, joined.size());
        auto b = base64::decode(ch->data_b64).value();
        joined.insert(joined.end(), b.begin(), b.end());
      }
    }
    EXPECT_EQ(joined, art);
  }
}

// Adds the requester's side: a cache to stage into, a scratch directory, and builders for the
// peer's records. The op id 12 passed to pull_update appears both in the record id upd-12 and in
// the scratch file name pull-12.artifact, so these have to change together.
class PullTest : public HopcastTest {
 protected:
  // The current version goes in through the key policy. It is the version the Query reports and
  // the one an offer must exceed.
  Result<UpdatePullOutcome> pull(ScriptedLink& link, uint64_t current = 5) {
    return hopcast::pull_update(link, 77, 12, RunningVersions::current(), fixtures::key_policy(current), req_,
                                scratch_);
  }
  UpdRecord offer_of(const SignedRelease& r, std::string id = "upd-12") {
    return UpdRecord(UpdRecord::Offer{id, r.metadata_json, r.signature_hex});
  }
  // A release and an update set travel in the same Offer record, as metadata text and signature;
  // the builder passes nothing else that says which of the two it is.
  UpdRecord offer_of(const SignedUpdateSet& s) {
    return UpdRecord(UpdRecord::Offer{"upd-12", s.metadata_json, s.signature_hex});
  }
  UpdRecord chunk(uint64_t off, std::span<const uint8_t> b, std::string id = "upd-12") {
    return UpdRecord(UpdRecord::Chunk{id, off, base64::encode(b)});
  }
  UpdRecord done(uint64_t total) { return UpdRecord(UpdRecord::Done{"upd-12", total}); }
  fs::path scratch_file() const { return scratch_ / "pull-12.artifact"; }

  ReleaseCache req_ = cache("req");
  // Only a path at this point. The pull creates the directory, so a test that wants a file in it
  // beforehand has to create it first.
  fs::path scratch_ = root_.path() / "scratch" / "req";
};

// These verdicts come from the offer alone. The requester answers with an empty finishing send in
// place of a fetch, and bytes pushed regardless are neither staged nor left in the scratch file. A
// rejection is a successful Result, since the pull itself worked.
TEST_F(PullTest, VerdictsBeforeAnyFetch) {
  auto art = artifact(100);
  auto good = fixtures::signed_release(6, art);
  SignedRelease bad_sig = good;
  // One hex digit is exchanged for another, so the signature keeps its length and form and has to
  // fail at verification, not at parsing.
  bad_sig.signature_hex[0] = bad_sig.signature_hex[0] == '0' ? '1' : '0';
  // Builds a set whose one artifact is for a fixed platform other than the running one. It is
  // properly signed, so the pull gets past the signature and reaches the platform check.
  auto no_platform = [] {
    UpdateSetMetadata m;
    m.version = 6;
    m.channel = "stable";
    m.expires_at_ms = fixtures::TEST_EXPIRES_AT_MS;
    m.key_id = std::string(fixtures::TEST_KEY_ID);
    m.artifacts["x86_64-apple-darwin"] = UpdateArtifactMetadata{std::string(64, '0'), 1, 1, std::nullopt};
    // The signature is over the exact text, so the string that was signed must also be the one put
    // in the offer. Encoding the metadata a second time could yield different bytes.
    std::string text = json::dump(json::encode(m));
    return SignedUpdateSet{text, fixtures::sign_hex(text)};
  }();
  SignedUpdateSet set_bad_sig = fixtures::signed_update_set(6, bytes_of("a"), bytes_of("b"));
  set_bad_sig.signature_hex[5] = set_bad_sig.signature_hex[5] == 'f' ? 'e' : 'f';
  // The rollback row offers version 5 to a requester already at 5: an equal version counts as a
  // rollback, so an update has to be strictly newer.
  struct Case {
    std::string name;
    UpdRecord offer;
    ReleaseRejection want;
  } cases[] = {
      {"release with a bad signature", offer_of(bad_sig), ReleaseRejection::BadSignature{}},
      {"set with a bad signature", offer_of(set_bad_sig), ReleaseRejection::BadSignature{}},
      {"no artifact for this platform", offer_of(no_platform),
       ReleaseRejection::NoArtifactForPlatform{std::string(release::current_platform())}},
      {"rollback", offer_of(fixtures::signed_release(5, art)), ReleaseRejection::Rollback{5, 5}},
  };
  for (const auto& c : cases) {
    ScriptedLink link;
    link.data(c.offer);
    link.data(chunk(0, art));  // a peer that pushes bytes anyway
    link.data(done(art.size()));
    auto out = pull(link);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text;
    EXPECT_EQ(*out, UpdatePullOutcome(UpdatePullOutcome::Rejected{c.want})) << c.name << ": " << out->text();
    EXPECT_EQ(link.sent_kinds(), (std::vector<std::string>{"query", "+fin"})) << c.name;
    EXPECT_FALSE(req_.staged()) << c.name;
    EXPECT_FALSE(fs::exists(scratch_file())) << c.name;
  }
}

TEST_F(PullTest, ReleaseFetchedOutOfOrderAndStaged) {
  auto art = artifact(153600);
  auto rel = fixtures::signed_release(6, art);
  ScriptedLink link;
  link.data(offer_of(rel));
  std::span<const uint8_t> a(art);
  // The last 22528 bytes come first, so the pull has to place each chunk by its offset. Appending
  // in order of arrival would give different bytes and fail the check against the signed metadata.
  link.data(chunk(131072, a.subspan(131072)));
  link.data(chunk(0, a.subspan(0, 65536)));
  link.data(chunk(65536, a.subspan(65536, 65536), "upd-99"));  // another pull's: ignored
  link.data(chunk(65536, a.subspan(65536, 65536)));
  link.data(done(art.size()));
  auto out = pull(link);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(out->get_if<UpdatePullOutcome::Updated>()) << out->text();
  EXPECT_EQ(out->get_if<UpdatePullOutcome::Updated>()->plan.class_, UpdateClass::BrainOnly);
  EXPECT_EQ(link.opened, (std::vector<std::pair<uint64_t, std::optional<uint64_t>>>{{77, 12}}));
  EXPECT_EQ(link.sent_kinds(), (std::vector<std::string>{"query", "fetch+fin"}));
  const auto* q = link.sent[0].records.at(0).get_if<UpdRecord::Query>();
  ASSERT_TRUE(q);
  // The version and channel come from the key policy handed to the pull, and the id from the op
  // id.
  EXPECT_EQ(*q, (UpdRecord::Query{"upd-12", 5, "stable"}));
  EXPECT_EQ(req_.staged_artifact().value(), art);
  EXPECT_EQ(req_.staged_release().value(), rel);
  EXPECT_FALSE(fs::exists(scratch_file()));
}

// For a set the requester asks with fetch_artifact and names its own platform, where a single
// release uses a plain fetch. The other platform's artifact is never transferred, so looking it up
// in the cache afterwards fails.
TEST_F(PullTest, UpdateSetFetchesOnlyItsPlatform) {
  auto set = fixtures::signed_update_set(42, bytes_of("current-platform debug binary"), bytes_of("other"));
  ScriptedLink link;
  link.data(offer_of(set));
  link.data(chunk(0, bytes_of("current-platform debug binary")));
  // The length of the text in the chunk above: 16 for the first word, then 1 + 5 + 1 + 6.
  link.data(done(29));
  auto out = pull(link);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(out->get_if<UpdatePullOutcome::Updated>()) << out->text();
  ASSERT_EQ(link.sent_kinds(), (std::vector<std::string>{"query", "fetch_artifact+fin"}));
  EXPECT_EQ(link.sent[1].records[0].get_if<UpdRecord::FetchArtifact>()->platform, release::current_platform());
  auto got = req_.staged_artifact_for(release::current_platform());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "current-platform debug binary");
  EXPECT_FALSE(req_.staged_artifact_for(fixtures::other_platform()));
}

// The transfer is consistent in itself, 14 bytes sent and 14 announced in Done, so the mismatch
// can be found only by comparing with the signed metadata.
TEST_F(PullTest, TamperedArtifactIsRejectedAndTheScratchFileGone) {
  auto rel = fixtures::signed_release(6, bytes_of("the genuine v6 binary"));
  ScriptedLink link;
  link.data(offer_of(rel));
  link.data(chunk(0, bytes_of("poisoned bytes")));
  link.data(done(14));
  auto out = pull(link);
  ASSERT_TRUE(out);
  const auto* rej = out->get_if<UpdatePullOutcome::Rejected>();
  ASSERT_TRUE(rej) << out->text();
  EXPECT_TRUE(rej->rejection.get_if<ReleaseRejection::ArtifactMismatch>()) << out->text();
  EXPECT_FALSE(req_.staged());
  EXPECT_FALSE(fs::exists(scratch_file()));
}

TEST_F(PullTest, DoneWithoutChunksStagesAnEmptyArtifact) {
  const std::vector<uint8_t> empty;
  struct Case {
    std::string name;
    UpdRecord offer;
  } cases[] = {
      {"release", offer_of(fixtures::signed_release(6, empty))},
      {"update set", offer_of(fixtures::signed_update_set(6, empty, bytes_of("other")))},
  };
  for (const auto& c : cases) {
    // Restaged in each round so that old bytes lie in the cache before the pull. An empty artifact
    // that was skipped instead of written would leave them to be found by the checks below.
    ASSERT_TRUE(req_.stage_release(fixtures::signed_release(1, bytes_of("old")), bytes_of("old")));
    ScriptedLink link;
    link.data(c.offer);
    link.data(done(0));
    auto out = pull(link);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text;
    ASSERT_TRUE(out->get_if<UpdatePullOutcome::Updated>()) << c.name << ": " << out->text();
    EXPECT_EQ(req_.staged_version(), 6u) << c.name;
    EXPECT_EQ(req_.staged_artifact_for(release::current_platform()).value(), empty) << c.name;
  }
}

TEST_F(PullTest, FailedStagingIsAnErrorAndTheScratchFileGone) {
  auto art = artifact(3000);
  ReleaseCache blocked = cache("file-in-the-way");
  fs::create_directories(blocked.dir().parent_path());
  // NotFound shows that opening a cache does not create its directory. The name is still free for
  // a regular file, which then blocks staging.
  ASSERT_TRUE(fdio::read_file(blocked.dir().string()).error().kind == IoKind::NotFound);
  { std::ofstream(blocked.dir()) << "x"; }
  ScriptedLink link;
  link.data(offer_of(fixtures::signed_release(6, art)));
  link.data(chunk(0, art));
  link.data(done(art.size()));
  auto out = hopcast::pull_update(link, 77, 12, RunningVersions::current(), fixtures::key_policy(5), blocked, scratch_);
  // Trouble with local storage is an error and not a Rejected outcome, because it says nothing
  // about the offered release.
  ASSERT_FALSE(out) << out->text();
  EXPECT_FALSE(fs::exists(scratch_file()));
}

TEST_F(PullTest, EndingsAndErrors) {
  auto art = artifact(10);
  auto rel = fixtures::signed_release(6, art);
  struct Case {
    std::string name;
    std::function<void(ScriptedLink&)> script;
    std::string error;  // empty: UpToDate
    // Errors default to Other. InvalidData is expected just for the two rows where the content of
    // a chunk record is at fault.
    IoKind kind = IoKind::Other;
  } cases[] = {
      {"up to date", [](ScriptedLink& l) { l.data(UpdRecord(UpdRecord::UpToDate{"upd-12"})); }, ""},
      {"early end", [&](ScriptedLink& l) { l.data(offer_of(rel)); l.eof(); },
       "peer closed mid-pull (re-query to recover)"},
      {"err record", [&](ScriptedLink& l) {
         l.data(offer_of(rel));
         l.data(UpdRecord(UpdRecord::Err{"upd-12", "artifact unreadable: gone"}));
       }, "peer failed: artifact unreadable: gone"},
      {"done before offer", [&](ScriptedLink& l) { l.data(done(0)); }, "peer sent Done before any Offer"},
      {"error event", [](ScriptedLink& l) { l.error("no such conn 77"); }, "no such conn 77"},
      {"bad base64", [&](ScriptedLink& l) {
         l.data(offer_of(rel));
         // 104 is the character code of h, at offset 1. It leaves non-zero bits beyond the single
         // byte that this final group holds, which a strict decoder refuses.
         l.data(UpdRecord(UpdRecord::Chunk{"upd-12", 0, "Zh=="}));
       }, "Invalid last symbol 104, offset 1.", IoKind::InvalidData},
      {"chunk past the artifact limit", [&](ScriptedLink& l) {
         l.data(offer_of(rel));
         // The chunk begins at 4294967294 and would end at 4294967297, one byte past the limit of
         // 4294967296. The end of the chunk counts, not its start, which is still within range.
         l.data(chunk((uint64_t{1} << 32) - 2, bytes_of("abc")));
       }, "chunk at offset 4294967294 of 3 bytes exceeds the artifact limit of 4294967296 bytes",
       IoKind::InvalidData},
  };
  for (const auto& c : cases) {
    ScriptedLink link;
    c.script(link);
    auto out = pull(link);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().text;
      EXPECT_EQ(*out, UpdatePullOutcome(UpdatePullOutcome::UpToDate{})) << c.name;
      EXPECT_EQ(link.sent_kinds(), (std::vector<std::string>{"query", "+fin"})) << c.name;
      continue;
    }
    ASSERT_FALSE(out) << c.name << ": " << out->text();
    EXPECT_EQ(out.error().text, c.error) << c.name;
    EXPECT_EQ(out.error().kind, c.kind) << c.name;
  }
  // The cases share one cache, so this one check covers every ending above.
  EXPECT_FALSE(req_.staged());
}

TEST_F(PullTest, ScratchDirectoryIsOwnerOnlyWhateverTheUmask) {
  const fs::path made = root_.path() / "made";
  const fs::path dir = made / "deeper" / "scratch";
  ScriptedLink link;
  link.data(UpdRecord(UpdRecord::UpToDate{"upd-12"}));
  // With a umask of 0 no permission bits are masked off, so a mode of 0700 can come only from what
  // the pull asks for. The umask belongs to the whole process and is put back before the first
  // ASSERT, which would leave the function early on failure.
  const mode_t old = ::umask(0);
  auto out = hopcast::pull_update(link, 77, 12, RunningVersions::current(), fixtures::key_policy(5), req_, dir);
  ::umask(old);
  ASSERT_TRUE(out) << out.error().text;
  // The pull has to create all three levels, and the intermediate ones must be as closed as the
  // last.
  for (const fs::path& p : {made, made / "deeper", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so an extra
    // bit there fails too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

// A file at the scratch file's name, hard-linked to one elsewhere, is not written
// through: the other file keeps its bytes, and the pull fetches into a file of its own.
TEST_F(PullTest, AHardLinkAtTheScratchNameIsNotWrittenThrough) {
  auto art = artifact(4096);
  auto rel = fixtures::signed_release(6, art);
  const fs::path outside = root_.path() / "outside";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is linked and read.
  std::ofstream(outside) << "kept";
  fs::create_directories(scratch_);
  // Both names now refer to one inode, so truncating or writing through the scratch name would
  // change the outside file. Hard links need a single file system, which holds because both paths
  // lie under root_.
  ASSERT_EQ(::link(outside.c_str(), scratch_file().c_str()), 0) << std::strerror(errno);
  ScriptedLink link;
  link.data(offer_of(rel));
  link.data(chunk(0, art));
  link.data(done(art.size()));
  auto out = pull(link);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(out->get_if<UpdatePullOutcome::Updated>()) << out->text();
  EXPECT_EQ(req_.staged_artifact().value(), art);
  EXPECT_EQ(fdio::read_file(outside).value_or("<unreadable>"), "kept");
  EXPECT_FALSE(fs::exists(scratch_file()));
}

// An early chunk is dropped and the pull carries on, unlike a Done before any Offer, which ends it
// with an error.
TEST_F(PullTest, ChunksBeforeAVerifiedOfferAreNotWritten) {
  auto art = artifact(20);
  auto rel = fixtures::signed_release(6, art);
  ScriptedLink link;
  link.data(chunk(0, artifact(5000)));  // unsolicited
  link.data(offer_of(rel));
  link.data(chunk(0, art));
  link.data(done(art.size()));
  auto out = pull(link);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->get_if<UpdatePullOutcome::Updated>()) << out->text();
  EXPECT_EQ(req_.staged_artifact().value(), art);  // the earlier 5000 bytes left no tail
}

// ---------------------------------------------------------------- status

TEST_F(HopcastTest, QueryStatus) {
  {
    ScriptedLink link;
    link.data(UpdRecord(UpdRecord::Status{"upds-8", std::string("debug"), 7, {}, {}}));  // another query's
    link.data(UpdRecord(UpdRecord::Status{"upds-9", std::string("debug"), 7, 6, std::string("staged")}));
    auto r = hopcast::query_status(link, 3);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (UpdateStatusReport{std::string("debug"), 7, 6, std::string("staged")}));
    EXPECT_EQ(link.opened, (std::vector<std::pair<uint64_t, std::optional<uint64_t>>>{{3, std::nullopt}}));
    // The query finishes its side with the first send, as the requester has nothing more to say.
    EXPECT_EQ(link.sent_kinds(), (std::vector<std::string>{"status_query+fin"}));
  }
  {
    ScriptedLink link;
    link.eof();
    auto r = hopcast::query_status(link, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "peer closed without a status (pre-status-wire responder?)");
  }
}

TEST(ConvergenceTable, Rows) {
  using R = ConvergenceRow;
  using S = UpdateStatusReport;
  auto some = [](std::string s) { return std::optional<std::string>(std::move(s)); };
  // Report fields are channel, staged version, applied version and last outcome, judged against
  // target 7 on debug. The channel is checked first: stable with 9 applied is still NotPinned.
  // Next comes an applied version of 7 or above, which wins even over a rejection text. A staged 7
  // then awaits consent, or is blocked if the outcome is the BrokerBreaking plan. A rejection
  // counts only when the target is not staged, and its reason is the text after the colon. What
  // remains is Pending.
  struct Case {
    std::optional<S> report;
    ConvergenceRow want;
  } cases[] = {
      {std::nullopt, R::Offline{}},
      {S{}, R::Offline{}},
      {S{some("stable"), 9, 9, {}}, R::NotPinned{"stable"}},
      {S{some("debug"), {}, 7, {}}, R::Applied{7}},
      {S{some("debug"), 9, 8, some("rejected:x")}, R::Applied{8}},
      {S{some("debug"), 7, 6, {}}, R::StagedAwaitingConsent{7}},
      {S{some("debug"), 7, 6, some("plan BrokerBreaking")}, R::BlockedByBrokerResources{}},
      {S{some("debug"), 7, {}, some("rejected:x")}, R::StagedAwaitingConsent{7}},
      {S{some("debug"), 6, {}, some("rejected:NoArtifactForPlatform(\"x\")")}, R::Rejected{"NoArtifactForPlatform(\"x\")"}},
      {S{some("debug"), {}, {}, some("rejected:")}, R::Rejected{""}},
      {S{some("debug"), {}, {}, some("staged")}, R::Pending{}},
      {S{some("debug"), {}, {}, {}}, R::Pending{}},
  };
  for (const auto& c : cases) {
    auto row = R::from_report(7, "debug", c.report);
    EXPECT_EQ(row, c.want) << (c.report ? c.report->text() : "no report") << " -> " << row.text();
    // Applied is the one row that counts as success. A release that is staged but awaiting consent
    // does not.
    EXPECT_EQ(R::is_success(row), std::holds_alternative<R::Applied>(c.want.value));
  }
}

}  // namespace
}  // namespace kov
