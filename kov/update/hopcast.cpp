#include "kov/update/hopcast.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/mapped.hpp"
#include "kov/base/text.hpp"
#include "kov/proto/brain.hpp"
#include "kov/proto/ndjson.hpp"
#include "kov/store/perch.hpp"
#include "kov/update/update.hpp"

namespace kov {
namespace {

using Event = UpdateLink::Event;

// The largest artifact a pull writes. Offsets are the peer's word; without a bound a
// chunk could make this node write (and later read back) any amount.
constexpr uint64_t kMaxArtifactBytes = uint64_t{1} << 32;
constexpr size_t kChunkBytes = 65536;
constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;

std::string opt_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", text::debug_quote(*s)) : "None";
}
std::string opt_num(const std::optional<uint64_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; }

Status send_record(UpdateLink& client, uint64_t stream_id, const UpdRecord& record, bool finish) {
  auto line = record.to_line();
  return client.net_stream_send(stream_id, line, finish);
}

Status send_empty_finish(UpdateLink& client, uint64_t stream_id) {
  return client.net_stream_send(stream_id, {}, true);
}

Result<Event> next_event(UpdateLink& client) { return client.next_event_within(client.read_deadline()); }

// Reads the client's events until a record or the end of `stream` ends the call. Records
// are handed over in order; when one ends the call, the records left from the same data
// event are dropped. Data and ends of other streams, and events of other kinds, are
// ignored; an error event ends the call with its message.
template <class R, class OnRecord, class OnEof>
Result<R> pump(UpdateLink& client, uint64_t stream, OnRecord on_record, OnEof on_eof) {
  NdjsonReader reader;
  for (;;) {
    auto ev = next_event(client);
    if (!ev) return std::unexpected(ev.error());
    switch (ev->kind) {
      case Event::Kind::StreamData:
        if (ev->stream_id != stream) break;
        for (const auto& rec : reader.push<UpdRecord>(ev->data)) {
          Result<std::optional<R>> r = on_record(rec);
          if (!r) return std::unexpected(r.error());
          if (*r) return std::move(**r);
        }
        break;
      case Event::Kind::StreamEof:
        if (ev->stream_id != stream) break;
        return on_eof();
      case Event::Kind::Error:
        return io_error(IoKind::Other, ev->message);
      case Event::Kind::Mark:
      case Event::Kind::Other:
        break;
    }
  }
}

class BrainUpdateLink final : public UpdateLink {
 public:
  // `threaded`: the client reads on its reader thread, so that an event can be looked for
  // without waiting.
  explicit BrainUpdateLink(BrainClient& c, bool threaded = false) : c_(c), threaded_(threaded) {}
  Result<uint64_t> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id) override {
    auto r = c_.net_stream_open(conn_id, op_id);
    if (!r) return std::unexpected(r.error());
    return r->stream_id;
  }
  Status net_stream_subscribe(uint64_t stream_id, uint64_t from_seq) override {
    return c_.net_stream_subscribe(stream_id, from_seq);
  }
  Status net_stream_send(uint64_t stream_id, std::span<const uint8_t> data, bool finish) override {
    auto r = c_.net_stream_send(stream_id, data, std::nullopt, finish);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Result<Event> next_event_within(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    auto ev = c_.next_event_within(deadline);
    if (!ev) return std::unexpected(ev.error());
    if (auto* d = ev->get_if<BrokerEvent::NetStreamData>())
      return Event{Event::Kind::StreamData, d->stream_id, std::move(d->data), {}};
    if (auto* e = ev->get_if<BrokerEvent::NetStreamEof>()) return Event{Event::Kind::StreamEof, e->stream_id, {}, {}};
    if (auto* e = ev->get_if<BrokerEvent::Error>()) return Event{Event::Kind::Error, 0, {}, std::move(e->message)};
    if (ev->is<BrokerEvent::NetStatus>()) return Event{Event::Kind::Mark, 0, {}, {}};
    return Event{};
  }
  std::optional<std::chrono::steady_clock::time_point> read_deadline() const override { return c_.read_deadline(); }
  Result<std::optional<Event>> ready_event() override {
    if (!threaded_) return std::optional<Event>();
    // A deadline already passed: the reader's channel hands over what it holds, or times
    // out at once.
    auto ev = next_event_within(std::chrono::steady_clock::now());
    if (!ev) {
      if (ev.error().kind == IoKind::TimedOut) return std::optional<Event>();
      return std::unexpected(std::move(ev.error()));
    }
    return std::optional<Event>(std::move(*ev));
  }
  // The broker handles a connection's commands in order and answers "net-status" always,
  // so its reply comes after the error of every send before it.
  Result<bool> send_mark() override {
    if (auto s = c_.send(kNetStatusKind, nullptr); !s) return std::unexpected(std::move(s.error()));
    return true;
  }

 private:
  BrainClient& c_;
  const bool threaded_;
};

// ---------------------------------------------------------------- serving

class Server {
 public:
  Server(UpdateLink& client, uint64_t stream_id, const std::string& requester, const KeyPolicy& policy,
         const ReleaseCache& cache, const RosterStore& roster)
      : client_(client), stream_(stream_id), requester_(requester), policy_(policy), cache_(cache), roster_(roster) {}

  Result<UpdateServeOutcome> run(uint64_t from_seq) {
    if (auto s = client_.net_stream_subscribe(stream_, from_seq); !s) return std::unexpected(s.error());
    for (;;) {
      if (pending_.empty()) {
        if (ended_) {
          // The requester finished before any final answer: finish this side too.
          if (auto s = send_empty_finish(client_, stream_); !s) return std::unexpected(s.error());
          return UpdateServeOutcome(UpdateServeOutcome::Detached{});
        }
        auto ev = next_event(client_);
        if (!ev) return std::unexpected(ev.error());
        if (auto s = take(std::move(*ev)); !s) return std::unexpected(s.error());
        continue;
      }
      UpdRecord rec = std::move(pending_.front());
      pending_.pop_front();
      Step step = handle(rec);
      if (!step) return std::unexpected(step.error());
      // The records still waiting are dropped with the call.
      if (*step) return std::move(**step);
    }
  }

 private:
  using Step = Result<std::optional<UpdateServeOutcome>>;

  bool trusted() const { return roster_.is_member(requester_); }

  // One event read: records of the stream join the queue (up to kServeReadAhead waiting),
  // its end is noted for when the queue is empty, an error ends the call.
  Status take(Event ev) {
    switch (ev.kind) {
      case Event::Kind::StreamData:
        if (ev.stream_id != stream_) break;
        for (auto& rec : reader_.push<UpdRecord>(ev.data)) {
          if (pending_.size() < hopcast::kServeReadAhead) pending_.push_back(std::move(rec));
        }
        break;
      case Event::Kind::StreamEof:
        if (ev.stream_id == stream_) ended_ = true;
        break;
      case Event::Kind::Error:
        return io_error(IoKind::Other, ev.message);
      case Event::Kind::Mark:
        if (marks_out_ > 0) --marks_out_;
        break;
      case Event::Kind::Other:
        break;
    }
    return {};
  }

  // Every send of the serve. Before it, whatever has arrived is taken, so an error (most
  // often a failed send's) or the stream's end is seen before anything more is written.
  // Sends that do not finish are followed by a mark now and then (kMarkEvery), and while
  // two marks are unanswered the call reads until one is. So the broker holds at most
  // kServeSendsUnanswered of this serve's sends not yet handled (each may take the network host's whole
  // operation bound when the peer stops taking data), and the serve sees a failed one's
  // error as soon as it arrives: before its next send, or while it waits for a mark.
  Status send(std::span<const uint8_t> data, bool finish) {
    for (;;) {
      auto ev = client_.ready_event();
      if (!ev) return std::unexpected(ev.error());
      if (!*ev) break;
      if (auto s = take(std::move(**ev)); !s) return s;
    }
    if (auto s = client_.net_stream_send(stream_, data, finish); !s) return s;
    if (finish || ++unmarked_ < kMarkEvery) return {};
    unmarked_ = 0;
    auto marked = client_.send_mark();
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) return {};
    ++marks_out_;
    while (marks_out_ > 1) {
      auto ev = next_event(client_);
      if (!ev) return std::unexpected(ev.error());
      if (auto s = take(std::move(*ev)); !s) return s;
    }
    return {};
  }

  Status send_record(const UpdRecord& record, bool finish) {
    auto line = record.to_line();
    return send(line, finish);
  }

  Step finish_with(const UpdRecord& rec, UpdateServeOutcome outcome) {
    if (auto s = send_record(rec, true); !s) return std::unexpected(s.error());
    return std::optional<UpdateServeOutcome>(std::move(outcome));
  }

  Step handle(const UpdRecord& rec) {
    if (auto* q = rec.get_if<UpdRecord::Query>()) {
      bool trust = trusted();
      std::optional<StagedUpdate> offer;
      if (trust) {
        if (auto staged = cache_.staged()) offer = hopcast::offer_if_newer(*staged, q->current_version, q->channel);
      }
      if (offer) {
        const std::string& sig = offer->release() ? offer->release()->signature_hex : offer->update_set()->signature_hex;
        UpdRecord::Offer o{q->upd_id, offer->metadata_json(), sig};
        if (auto s = send_record(UpdRecord(o), false); !s) return std::unexpected(s.error());
        offered_ = q->upd_id;
        return std::optional<UpdateServeOutcome>();
      }
      return finish_with(UpdRecord(UpdRecord::UpToDate{q->upd_id}),
                         trust ? UpdateServeOutcome(UpdateServeOutcome::UpToDate{})
                               : UpdateServeOutcome(UpdateServeOutcome::Refused{}));
    }
    if (auto* f = rec.get_if<UpdRecord::Fetch>()) {
      if (!offered_ || *offered_ != f->upd_id) return std::optional<UpdateServeOutcome>();
      auto bytes = cache_.map_staged_artifact();
      if (!bytes)
        return finish_with(UpdRecord(UpdRecord::Err{f->upd_id, fmt::format("artifact unreadable: {}", bytes.error().text)}),
                           UpdateServeOutcome(UpdateServeOutcome::Failed{bytes.error().text}));
      return send_artifact(f->upd_id, bytes->bytes());
    }
    if (auto* fa = rec.get_if<UpdRecord::FetchArtifact>()) {
      if (!offered_ || *offered_ != fa->upd_id) return std::optional<UpdateServeOutcome>();
      auto bytes = cache_.map_staged_artifact_for(fa->platform);
      if (!bytes)
        return finish_with(
            UpdRecord(UpdRecord::Err{fa->upd_id, fmt::format("artifact for platform {} unreadable: {}", fa->platform,
                                                             bytes.error().text)}),
            UpdateServeOutcome(UpdateServeOutcome::Failed{bytes.error().text}));
      return send_artifact(fa->upd_id, bytes->bytes());
    }
    if (auto* sq = rec.get_if<UpdRecord::StatusQuery>()) {
      if (!trusted())
        return finish_with(UpdRecord(UpdRecord::Status{sq->upd_id, {}, {}, {}, {}}),
                           UpdateServeOutcome(UpdateServeOutcome::Refused{}));
      UpdRecord::Status st{sq->upd_id, policy_.channel, cache_.staged_version(), cache_.applied_version(),
                           cache_.last_outcome()};
      return finish_with(UpdRecord(st), UpdateServeOutcome(UpdateServeOutcome::StatusServed{}));
    }
    return std::optional<UpdateServeOutcome>();  // answers from the other side are ignored
  }

  Step send_artifact(const std::string& upd_id, std::span<const uint8_t> bytes) {
    std::string line;
    for (size_t off = 0; off < bytes.size(); off += kChunkBytes) {
      size_t n = std::min(kChunkBytes, bytes.size() - off);
      line.clear();
      UpdRecord::append_chunk_line(line, upd_id, off, bytes.subspan(off, n));
      auto sent = send(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), false);
      if (!sent) return std::unexpected(sent.error());
    }
    return finish_with(UpdRecord(UpdRecord::Done{upd_id, bytes.size()}),
                       UpdateServeOutcome(UpdateServeOutcome::Served{bytes.size()}));
  }

  UpdateLink& client_;
  const uint64_t stream_;
  const std::string& requester_;
  const KeyPolicy& policy_;
  const ReleaseCache& cache_;
  const RosterStore& roster_;
  std::optional<std::string> offered_;
  NdjsonReader reader_;
  std::deque<UpdRecord> pending_;  // records read, in order, not yet handled
  bool ended_ = false;             // the stream's end has been read
  size_t marks_out_ = 0;           // marks sent and not yet answered
  size_t unmarked_ = 0;            // sends since the last mark
  // A mark follows every kMarkEvery sends and at most two are unanswered at once, so at
  // most kServeSendsUnanswered sends are; a mark is a round trip through the broker, which
  // every send would pay for were each one marked.
  static constexpr size_t kMarkEvery = hopcast::kServeSendsUnanswered / 2;
};

// ---------------------------------------------------------------- pulling

class Puller {
 public:
  Puller(UpdateLink& client, uint64_t op_id, const RunningVersions& running, const KeyPolicy& policy,
         const ReleaseCache& cache, const std::filesystem::path& scratch_dir)
      : client_(client),
        running_(running),
        policy_(policy),
        cache_(cache),
        scratch_dir_(scratch_dir),
        upd_id_(fmt::format("upd-{}", op_id)),
        scratch_(scratch_dir / fmt::format("pull-{}.artifact", op_id)) {}

  Result<UpdatePullOutcome> run(uint64_t conn_id, uint64_t op_id) {
    auto stream = client_.net_stream_open(conn_id, op_id);
    if (!stream) return std::unexpected(stream.error());
    stream_ = *stream;
    if (auto s = client_.net_stream_subscribe(stream_, 0); !s) return std::unexpected(s.error());
    UpdRecord::Query q{upd_id_, policy_.current_version, policy_.channel};
    if (auto s = send_record(client_, stream_, UpdRecord(q), false); !s) return std::unexpected(s.error());
    // Owner-only whatever the umask, as every directory made in a home is.
    if (auto made = perch::make_private_dirs(scratch_dir_); !made)
      return io_error(IoKind::Other, fmt::format("creating scratch directory: {}",
                                                 std::generic_category().message(made.error().os_code)));

    return pump<UpdatePullOutcome>(
        client_, stream_, [this](const UpdRecord& rec) { return handle(rec); },
        []() -> Result<UpdatePullOutcome> {
          return io_error(IoKind::Other, "peer closed mid-pull (re-query to recover)");
        });
  }

 private:
  using Step = Result<std::optional<UpdatePullOutcome>>;
  static Step more() { return std::optional<UpdatePullOutcome>(); }
  static Step end(UpdatePullOutcome o) { return std::optional<UpdatePullOutcome>(std::move(o)); }

  Step handle(const UpdRecord& rec) {
    if (rec.upd_id() != upd_id_) return more();
    if (auto* o = rec.get_if<UpdRecord::Offer>()) return verify_offer(*o);
    if (rec.get_if<UpdRecord::UpToDate>()) {
      if (auto s = send_empty_finish(client_, stream_); !s) return std::unexpected(s.error());
      return end(UpdatePullOutcome::UpToDate{});
    }
    if (auto* c = rec.get_if<UpdRecord::Chunk>()) return write_chunk(*c);
    if (rec.get_if<UpdRecord::Done>()) return finish();
    if (auto* e = rec.get_if<UpdRecord::Err>())
      return std::unexpected(IoError{IoKind::Other, fmt::format("peer failed: {}", e->message)});
    return more();
  }

  Step reject(ReleaseRejection r) {
    if (auto s = send_empty_finish(client_, stream_); !s) return std::unexpected(s.error());
    return end(UpdatePullOutcome::Rejected{std::move(r)});
  }

  Step verify_offer(const UpdRecord::Offer& o) {
    SignedUpdateSet set{o.metadata_json, o.signature_hex};
    auto vs = set.verify(policy_);
    if (vs) {
      auto art = vs->artifact_for(release::current_platform());
      if (!art) return reject(art.error());
      verified_ = set;
      UpdRecord::FetchArtifact fa{upd_id_, std::string(release::current_platform())};
      if (auto s = send_record(client_, stream_, UpdRecord(fa), true); !s) return std::unexpected(s.error());
      return more();
    }
    SignedRelease rel{o.metadata_json, o.signature_hex};
    auto vr = rel.verify(policy_);
    if (vr) {
      verified_ = rel;
      if (auto s = send_record(client_, stream_, UpdRecord(UpdRecord::Fetch{upd_id_}), true); !s)
        return std::unexpected(s.error());
      return more();
    }
    // A set rejection counts unless the text was no update set at all.
    if (vs.error().get_if<ReleaseRejection::Malformed>()) return reject(vr.error());
    return reject(vs.error());
  }

  Step write_chunk(const UpdRecord::Chunk& c) {
    // Nothing is written for an offer that has not been verified: an unsolicited or
    // rejected sender cannot make this node fill its disk.
    if (std::holds_alternative<std::monostate>(verified_)) return more();
    std::vector<uint8_t>& bytes = chunk_;
    bytes.clear();
    if (auto d = base64::decode_into(c.data_b64, bytes); !d) return std::unexpected(IoError{IoKind::InvalidData, d.error()});
    if (c.offset > kMaxArtifactBytes || bytes.size() > kMaxArtifactBytes - c.offset)
      return std::unexpected(IoError{
          IoKind::InvalidData, fmt::format("chunk at offset {} of {} bytes exceeds the artifact limit of {} bytes",
                                           c.offset, bytes.size(), kMaxArtifactBytes)});
    if (!file_) {
      // A file of its own, made afresh: whatever stood at the name (left by an earlier
      // pull, or a hard link to a file elsewhere, which a truncating open would empty and
      // then fill) loses the name and is not written.
      if (::unlink(scratch_.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errno_error(errno, "removing the pull's old scratch file " + scratch_.string()));
      }
      auto opened = fdio::open_regular(scratch_.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (!opened) {
        IoError e = std::move(opened.error());
        e.text = "opening the pull's scratch file: " + e.text;
        return std::unexpected(std::move(e));
      }
      file_ = std::move(*opened);
    }
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(file_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(c.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_error(n < 0 ? errno : EIO, "writing the pull's scratch file"));
      done += static_cast<size_t>(n);
    }
    // Staging flushes the file to disk; starting the write-back as the chunks come lets
    // the disk work while the rest arrives instead of all of it at the end.
    unflushed_ += bytes.size();
    if (unflushed_ >= kWritebackBytes) {
      (void)::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      unflushed_ = 0;
    }
    return more();
  }

  // The scratch file is judged as written (mapped, not copied) and, when it passes,
  // becomes the staged artifact itself; whatever the verdict it is gone afterwards.
  Step finish() {
    file_.reset();
    Step step = judge_and_stage();
    std::error_code ec;
    std::filesystem::remove(scratch_, ec);
    return step;
  }

  Step judge_and_stage() {
    // A scratch file that cannot be read (none when no chunk came) is an empty artifact,
    // staged as such; one that can is staged by moving it into the cache.
    auto mapped = MappedFile::open(scratch_.string());
    const std::span<const uint8_t> bytes = mapped ? mapped->bytes() : std::span<const uint8_t>();
    auto stage_scratch = [&](auto from_file, auto empty) -> Status { return mapped ? from_file() : empty(); };
    if (auto* rel = std::get_if<SignedRelease>(&verified_)) {
      auto plan = update::evaluate_release(running_, *rel, bytes, policy_);
      if (!plan) return end(UpdatePullOutcome::Rejected{plan.error()});
      if (auto s = stage_scratch([&] { return cache_.stage_release_file(*rel, scratch_); },
                                 [&] { return cache_.stage_release(*rel, {}); });
          !s)
        return std::unexpected(s.error());
      return end(UpdatePullOutcome::Updated{*plan});
    }
    if (auto* set = std::get_if<SignedUpdateSet>(&verified_)) {
      const std::string_view platform = release::current_platform();
      auto plan = update::evaluate_update_set(running_, *set, platform, bytes, policy_);
      if (!plan) return end(UpdatePullOutcome::Rejected{plan.error()});
      if (auto s = stage_scratch([&] { return cache_.stage_update_set_file(*set, platform, scratch_); },
                                 [&] { return cache_.stage_update_set(*set, {{std::string(platform), {}}}); });
          !s)
        return std::unexpected(s.error());
      return end(UpdatePullOutcome::Updated{*plan});
    }
    return std::unexpected(IoError{IoKind::Other, "peer sent Done before any Offer"});
  }


  UpdateLink& client_;
  const RunningVersions& running_;
  const KeyPolicy& policy_;
  const ReleaseCache& cache_;
  const std::filesystem::path scratch_dir_;
  const std::string upd_id_;
  const std::filesystem::path scratch_;
  uint64_t stream_ = 0;
  UniqueFd file_;
  std::vector<uint8_t> chunk_;  // the decoded bytes of the chunk at hand, reused
  uint64_t unflushed_ = 0;      // bytes written since write-back was last started
  std::variant<std::monostate, SignedRelease, SignedUpdateSet> verified_;
};

}  // namespace

// ---------------------------------------------------------------- texts

std::string UpdateServeOutcome::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Served>) return fmt::format("Served {{ bytes: {} }}", v.bytes);
        else if constexpr (std::is_same_v<V, UpToDate>) return "UpToDate";
        else if constexpr (std::is_same_v<V, Refused>) return "Refused";
        else if constexpr (std::is_same_v<V, Failed>) return fmt::format("Failed({})", text::debug_quote(v.message));
        else if constexpr (std::is_same_v<V, Detached>) return "Detached";
        else return "StatusServed";
      },
      value);
}

std::string UpdatePullOutcome::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Rejected>) return fmt::format("Rejected({})", v.rejection.text());
        else if constexpr (std::is_same_v<V, Updated>) return fmt::format("Updated({})", v.plan.text());
        else return "UpToDate";
      },
      value);
}

std::string UpdateStatusReport::text() const {
  return fmt::format("UpdateStatusReport {{ channel: {}, staged_version: {}, applied_version: {}, last_outcome: {} }}",
                     opt_text(channel), opt_num(staged_version), opt_num(applied_version), opt_text(last_outcome));
}

std::string ConvergenceRow::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Applied>) return fmt::format("Applied {{ version: {} }}", v.version);
        else if constexpr (std::is_same_v<V, NotPinned>)
          return fmt::format("NotPinned {{ channel: {} }}", text::debug_quote(v.channel));
        else if constexpr (std::is_same_v<V, StagedAwaitingConsent>)
          return fmt::format("StagedAwaitingConsent {{ staged: {} }}", v.staged);
        else if constexpr (std::is_same_v<V, BlockedByBrokerResources>) return "BlockedByBrokerResources";
        else if constexpr (std::is_same_v<V, Rejected>)
          return fmt::format("Rejected {{ reason: {} }}", text::debug_quote(v.reason));
        else if constexpr (std::is_same_v<V, Pending>) return "Pending";
        else return "Offline";
      },
      value);
}

ConvergenceRow ConvergenceRow::from_report(uint64_t target, std::string_view fleet_channel,
                                           const std::optional<UpdateStatusReport>& report) {
  if (!report || !report->channel) return Offline{};
  if (*report->channel != fleet_channel) return NotPinned{*report->channel};
  if (report->applied_version && *report->applied_version >= target) return Applied{*report->applied_version};
  if (report->staged_version && *report->staged_version >= target) {
    if (report->last_outcome && report->last_outcome->find("BrokerBreaking") != std::string::npos)
      return BlockedByBrokerResources{};
    return StagedAwaitingConsent{*report->staged_version};
  }
  if (report->last_outcome && report->last_outcome->starts_with("rejected:"))
    return Rejected{report->last_outcome->substr(9)};
  return Pending{};
}

bool ConvergenceRow::is_success(const ConvergenceRow& row) { return std::holds_alternative<Applied>(row.value); }

// ---------------------------------------------------------------- calls

namespace hopcast {

std::optional<StagedUpdate> offer_if_newer(const StagedUpdate& staged, uint64_t current_version,
                                           std::string_view channel) {
  uint64_t version = 0;
  std::string staged_channel;
  if (const auto* rel = staged.release()) {
    auto meta = rel->parse_metadata();
    if (!meta) return std::nullopt;
    version = meta->version;
    staged_channel = meta->channel;
  } else {
    auto meta = staged.update_set()->parse_metadata();
    if (!meta) return std::nullopt;
    version = meta->version;
    staged_channel = meta->channel;
  }
  if (version <= current_version || staged_channel != channel) return std::nullopt;
  return staged;
}

Result<UpdateServeOutcome> serve_update_stream(UpdateLink& client, uint64_t stream_id,
                                               const std::string& requester_id_hex, uint64_t from_seq,
                                               const KeyPolicy& policy, const ReleaseCache& cache,
                                               const RosterStore& roster) {
  return Server(client, stream_id, requester_id_hex, policy, cache, roster).run(from_seq);
}

Result<UpdatePullOutcome> pull_update(UpdateLink& client, uint64_t conn_id, uint64_t op_id,
                                      const RunningVersions& running, const KeyPolicy& policy,
                                      const ReleaseCache& cache, const std::filesystem::path& scratch_dir) {
  return Puller(client, op_id, running, policy, cache, scratch_dir).run(conn_id, op_id);
}

Result<UpdateStatusReport> query_status(UpdateLink& client, uint64_t conn_id) {
  auto stream = client.net_stream_open(conn_id, std::nullopt);
  if (!stream) return std::unexpected(stream.error());
  if (auto s = client.net_stream_subscribe(*stream, 0); !s) return std::unexpected(s.error());
  const std::string upd_id = fmt::format("upds-{}", *stream);
  if (auto s = send_record(client, *stream, UpdRecord(UpdRecord::StatusQuery{upd_id}), true); !s)
    return std::unexpected(s.error());
  return pump<UpdateStatusReport>(
      client, *stream,
      [&](const UpdRecord& rec) -> Result<std::optional<UpdateStatusReport>> {
        const auto* st = rec.get_if<UpdRecord::Status>();
        if (!st || st->upd_id != upd_id) return std::optional<UpdateStatusReport>();
        return UpdateStatusReport{st->channel, st->staged_version, st->applied_version, st->last_outcome};
      },
      []() -> Result<UpdateStatusReport> {
        return io_error(IoKind::Other, "peer closed without a status (pre-status-wire responder?)");
      });
}

Result<UpdateServeOutcome> serve_update_stream(BrainClient& client, uint64_t stream_id,
                                               const std::string& requester_id_hex, uint64_t from_seq,
                                               const KeyPolicy& policy, const ReleaseCache& cache,
                                               const RosterStore& roster) {
  if (auto s = client.start_reader_thread(); !s) return std::unexpected(std::move(s.error()));
  BrainUpdateLink link(client, /*threaded=*/true);
  return serve_update_stream(link, stream_id, requester_id_hex, from_seq, policy, cache, roster);
}

Result<UpdatePullOutcome> pull_update(BrainClient& client, uint64_t conn_id, uint64_t op_id,
                                      const RunningVersions& running, const KeyPolicy& policy,
                                      const ReleaseCache& cache, const std::filesystem::path& scratch_dir) {
  BrainUpdateLink link(client);
  return pull_update(link, conn_id, op_id, running, policy, cache, scratch_dir);
}

Result<UpdateStatusReport> query_status(BrainClient& client, uint64_t conn_id) {
  BrainUpdateLink link(client);
  return query_status(link, conn_id);
}

}  // namespace hopcast

std::unique_ptr<UpdateLink> brain_update_link(BrainClient& client) {
  return std::make_unique<BrainUpdateLink>(client);
}

}  // namespace kov
