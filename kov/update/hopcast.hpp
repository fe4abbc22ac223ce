// Update spreading over broker streams: serving an update stream, pulling an update from
// a peer, asking a peer for its update status, and the convergence table.
//
// All three calls run on the caller's thread, block it until they end, and need the
// client connection to themselves: they consume every event that arrives on it and drop
// those not meant for their stream. They send without an operation id; a send with
// finish ends this side of the stream. Records are update records (kov/update/update.hpp),
// one per line, read with an NdjsonReader.
//
// A serve may send many records in answer to what it reads, and the broker writes the
// error of each failed send back on the same connection: a serve that wrote without
// reading would wait on a broker that waits on it. So the serve takes whatever has
// arrived before each send, ends on an error as soon as it sees one (and on the stream's
// end once the records before it are answered), and keeps what it has sent but the broker
// may not have handled yet bounded (marks, below). Records it read ahead wait their turn
// in a bounded queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kov/base/result.hpp"
#include "kov/store/roster.hpp"
#include "kov/update/relcache.hpp"
#include "kov/update/release.hpp"

namespace kov {

class BrainClient;

// What the update calls need of a client connection: the few stream operations of the
// brain client and its events, reduced to the three kinds they act on. BrainClient is
// adapted by brain_update_link(); tests drive the state machines with a scripted peer.
class UpdateLink {
 public:
  struct Event {
    // Mark: the answer to send_mark.
    enum class Kind { StreamData, StreamEof, Error, Mark, Other };
    Kind kind = Kind::Other;
    uint64_t stream_id = 0;
    std::vector<uint8_t> data;  // StreamData: the decoded bytes
    std::string message;        // Error: the broker's message
  };

  virtual ~UpdateLink() = default;
  // Sends "net-stream-open" and waits for the reply's stream id.
  virtual Result<uint64_t> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id) = 0;
  // Sends "net-stream-subscribe"; waits for nothing.
  virtual Status net_stream_subscribe(uint64_t stream_id, uint64_t from_seq) = 0;
  // Sends "net-stream-send" without an operation id; waits for nothing.
  virtual Status net_stream_send(uint64_t stream_id, std::span<const uint8_t> data, bool finish) = 0;
  // The next event, waiting at most until the deadline (without one: without limit).
  virtual Result<Event> next_event_within(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Now plus the client's configured read timeout; nothing in the system sets one.
  virtual std::optional<std::chrono::steady_clock::time_point> read_deadline() const { return std::nullopt; }
  // An event that has already arrived, without waiting for one: nothing when none has (or
  // when the link cannot tell without waiting).
  virtual Result<std::optional<Event>> ready_event() { return std::optional<Event>(); }
  // Asks for a Mark event that arrives after every event the commands sent before it
  // cause, so that a caller can bound what it has sent and not yet seen answered. False
  // when the link has no marks (nothing then waits for one).
  virtual Result<bool> send_mark() { return false; }
};

// The link over a brain client connection (borrowed for the link's life). Its marks are
// "net-status" commands and their replies. It never looks for an event without waiting
// (ready_event gives nothing): a direct client can only read by waiting, and whether the
// client has a reader thread is its owner's business (the BrainClient serve below starts
// one and then does look).
std::unique_ptr<UpdateLink> brain_update_link(BrainClient& client);

// ---------------------------------------------------------------- outcomes

struct UpdateServeOutcome {
  struct Served {
    uint64_t bytes = 0;
    friend bool operator==(const Served&, const Served&) = default;
  };
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Refused {
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Detached {
    friend bool operator==(const Detached&, const Detached&) = default;
  };
  struct StatusServed {
    friend bool operator==(const StatusServed&, const StatusServed&) = default;
  };
  using Variant = std::variant<Served, UpToDate, Refused, Failed, Detached, StatusServed>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, UpdateServeOutcome>)
  UpdateServeOutcome(V&& v) : value(std::forward<V>(v)) {}
  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  // Served { bytes: 10 }, UpToDate, Failed("...")
  std::string text() const;
  friend bool operator==(const UpdateServeOutcome&, const UpdateServeOutcome&) = default;
};

struct UpdatePullOutcome {
  struct Rejected {
    ReleaseRejection rejection;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Updated {
    UpdatePlan plan;
    friend bool operator==(const Updated&, const Updated&) = default;
  };
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  using Variant = std::variant<Rejected, Updated, UpToDate>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, UpdatePullOutcome>)
  UpdatePullOutcome(V&& v) : value(std::forward<V>(v)) {}
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value); }
  // Rejected(Rollback { current: 3, candidate: 2 }), Updated(UpdatePlan { ... }), UpToDate
  std::string text() const;
  friend bool operator==(const UpdatePullOutcome&, const UpdatePullOutcome&) = default;
};

// A node's update status as a status query returns it; every fact optional.
struct UpdateStatusReport {
  std::optional<std::string> channel;
  std::optional<uint64_t> staged_version;
  std::optional<uint64_t> applied_version;
  std::optional<std::string> last_outcome;
  std::string text() const;
  friend bool operator==(const UpdateStatusReport&, const UpdateStatusReport&) = default;
};

// One node's row of the convergence table.
struct ConvergenceRow {
  struct Applied {
    uint64_t version = 0;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  struct NotPinned {
    std::string channel;
    friend bool operator==(const NotPinned&, const NotPinned&) = default;
  };
  struct StagedAwaitingConsent {
    uint64_t staged = 0;
    friend bool operator==(const StagedAwaitingConsent&, const StagedAwaitingConsent&) = default;
  };
  struct BlockedByBrokerResources {
    friend bool operator==(const BlockedByBrokerResources&, const BlockedByBrokerResources&) = default;
  };
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  using Variant = std::variant<Applied, NotPinned, StagedAwaitingConsent, BlockedByBrokerResources, Rejected,
                               Pending, Offline>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, ConvergenceRow>)
  ConvergenceRow(V&& v) : value(std::forward<V>(v)) {}

  // The first test that holds: no report or no channel: Offline; another channel:
  // NotPinned; applied >= target: Applied; staged >= target: BlockedByBrokerResources when
  // the last outcome mentions "BrokerBreaking", else StagedAwaitingConsent; a last outcome
  // starting "rejected:": Rejected with the rest; otherwise Pending.
  static ConvergenceRow from_report(uint64_t target_version, std::string_view fleet_channel,
                                    const std::optional<UpdateStatusReport>& report);
  // Only Applied counts as converged.
  static bool is_success(const ConvergenceRow& row);
  std::string text() const;
  friend bool operator==(const ConvergenceRow&, const ConvergenceRow&) = default;
};

namespace hopcast {

// The staged record when it is newer than `current_version` and on `channel` (its
// metadata must parse); expiry, key and signature are not looked at.
std::optional<StagedUpdate> offer_if_newer(const StagedUpdate& staged, uint64_t current_version,
                                           std::string_view channel);

// Answers one stream opened by a peer (`requester_id_hex`, the stream's remote id) until a
// final answer has gone out or the stream ends. A requester that is not a member of
// `roster` gets an up-to-date answer (or an empty status) and the call returns Refused.
// `policy` is this node's own key policy (its caller loads it, as a node does from
// "release-keys.json" in its identity directory): a status answer reports its channel.
// Records that arrive while kServeReadAhead records already wait their turn are dropped
// (only a requester that sends that many without waiting for the answers loses any).
// A failed send ends the call with its error and nothing more is sent. The broker has no
// way to end a stream but a send with finish, which fails as well once a send on the
// stream has failed at the network host's bound: the host then resets the stream itself,
// and so the requester's pull sees the stream end and fails, however far it had got.
inline constexpr size_t kServeReadAhead = 64;
// How many of its sends a serve lets its broker hold unanswered (a mark follows each
// one): enough for the artifact's chunks to stream at the network's pace, few enough that
// once the peer stops taking data (each send may then take the network host's whole
// operation bound) the broker is done with them within the connection's idle period.
inline constexpr size_t kServeSendsUnanswered = 16;
Result<UpdateServeOutcome> serve_update_stream(UpdateLink& client, uint64_t stream_id,
                                               const std::string& requester_id_hex, uint64_t from_seq,
                                               const KeyPolicy& policy, const ReleaseCache& cache,
                                               const RosterStore& roster);

// Asks the peer on `conn_id` for anything newer than the policy's running version,
// verifies the offer before fetching, fetches the artifact into
// "<scratch_dir>/pull-<op_id>.artifact", checks it and stages it. The update id is
// "upd-<op_id>".
Result<UpdatePullOutcome> pull_update(UpdateLink& client, uint64_t conn_id, uint64_t op_id,
                                      const RunningVersions& running, const KeyPolicy& policy,
                                      const ReleaseCache& cache, const std::filesystem::path& scratch_dir);

// Asks the peer on `conn_id` for its update status, on a stream of its own; the update
// id is "upds-<stream id>".
Result<UpdateStatusReport> query_status(UpdateLink& client, uint64_t conn_id);

// The same three calls over a brain client connection. The serve first has the client
// read on its reader thread (BrainClient::start_reader_thread, kept for the client's
// life), so that the broker's writes never wait for the serve; a reader that cannot start
// is the serve's error.
Result<UpdateServeOutcome> serve_update_stream(BrainClient& client, uint64_t stream_id,
                                               const std::string& requester_id_hex, uint64_t from_seq,
                                               const KeyPolicy& policy, const ReleaseCache& cache,
                                               const RosterStore& roster);
Result<UpdatePullOutcome> pull_update(BrainClient& client, uint64_t conn_id, uint64_t op_id,
                                      const RunningVersions& running, const KeyPolicy& policy,
                                      const ReleaseCache& cache, const std::filesystem::path& scratch_dir);
Result<UpdateStatusReport> query_status(BrainClient& client, uint64_t conn_id);

}  // namespace hopcast
}  // namespace kov
