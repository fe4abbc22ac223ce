// The network host's connection table: one row per admitted member connection (ids from 1,
// never reused), removed when the connection closes, plus the node's loopback row once
// dialled, which is never removed; the bounds on the connections peers make to the host;
// and the idle rule of a node that runs for weeks.
//
// Bounds. The incoming member connections count against a bound per peer (endpoint id) and
// one for the host (kConnsPerPeer, kConnsPerHost of QuicNetHost), from the moment their
// handshake completes until they leave the table or are given up. The count is a ticket
// (HeldTickets): admit_incoming hands it out, the connection carries it until add enters
// its row, and the row holds it from then on; wherever the connection goes instead, its
// ticket goes with it and gives the count back. What this node dials counts against
// neither.
//
// Idle connections. Every dial makes a new connection and nothing else closes one between
// two live nodes (keep-alives beat the idle time-out), so a node that dials a peer once per
// operation would hold one more connection with it per operation, for ever. The stream
// table tells this table, through stream_rows_changed, how many of each connection's rows
// are live (not finished rows: an open stream, a subscriber, a send under way) and how
// many are held (a client follows the row, this node may still send on it, or its peer
// opened it and nobody here has sent on it yet: a request whose answer may still come,
// however late). Only the node that dialed a connection closes it for being idle: it alone
// knows whether it will use it again, as a pool closes its own connections, so that a peer
// never loses a request on a connection it reuses just as this node gives it up. A row
// this node dialed is idle when none of its rows is held, no operation is under way on it
// (begin_use .. end_use: a stream open) and nothing has been done on it for the quiet time
// (the operation bound), so that a dial followed by its stream open is never caught in
// between; of each peer's idle rows that this node dialed the table keeps the newest
// `idle_per_peer` and closes the older ones (sweep, after each new row and periodically).
// Other rows go only to make room at a bound: before an incoming connection is refused,
// the oldest idle incoming connection of that peer (the host's bound: of any peer) goes in
// its place, and when the QUIC layer's receive pool holds a window back, the idle rows that
// hold credit of it go (reclaim_candidates: those this node dialed first). There a row is
// idle when none of its rows is live and no operation is under way on it; one whose streams
// have all ended counts at once (its operation is done, and the alternative is a refusal),
// one that has carried no stream yet only after the quiet time, and one with a request
// still to answer only when no other will do. A refusal comes only when none is idle. A row
// closed as idle stops counting at once and is no longer found for new operations; it
// leaves the table when its connection has closed, as any other. The loopback row is never
// idle. A connection in use is never closed this way.
//
// Thread-safe. Lock order: the stream table's lock before this table's, and this table's
// before its tickets' (a leaf); the QUIC engine calls admit_incoming under its own lock, so
// nothing may call into the QUIC layer (nor drop a connection handle) while holding this
// table's lock, and nothing here does: the connections to close are handed back to the
// caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/nethost/held_bounds.hpp"
#include "kov/quic/quic.hpp"

namespace kov {

// One held connection. A row without a QUIC connection is the node's loopback row.
struct ConnRow {
  std::string remote_id_hex;
  std::optional<quic::Connection> connection;
  std::set<std::string> proven_subnets;  // recorded, never read back
};

class ConnTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t per_peer;       // incoming connections of one peer
    size_t per_host;       // incoming connections of all peers
    size_t idle_per_peer;  // idle rows kept of one peer
    Clock::duration quiet; // how long nothing must have been done on an idle row
  };
  explicit ConnTable(Limits limits);
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // The connections the table gave up as idle: the caller closes each, with no lock held.
  using Closing = std::vector<quic::Connection>;

  // The count of one incoming connection against the bounds; it gives the count back when
  // it goes.
  using Ticket = HeldTickets::Ticket;
  struct Admission {
    Ticket ticket;     // none: refused
    std::string line;  // the diagnostic of a first refusal, to write after the lock
    Closing idle;      // closed in its place
    bool refused() const { return !ticket; }
  };
  // An incoming member connection of `peer` is completing its handshake: counts it, unless
  // the bounds refuse it even after the idle rows they may take.
  Admission admit_incoming(const std::string& peer, Clock::time_point now) KOV_EXCLUDES(mu_);

  // Enters row `id`: an incoming connection's with the ticket its admission gave, which the
  // row holds from then on, one this node dialed (or the loopback row) with none. False once
  // the table has been emptied for good (close_all): the row did not enter, and the ticket
  // has given its count back.
  bool add(uint64_t id, ConnRow row, Ticket counted, Clock::time_point now, Closing& idle) KOV_EXCLUDES(mu_);
  // Enters the loopback row the first time, with the next id of `next_id`, and gives its id.
  uint64_t loopback(const std::string& own_hex, std::atomic<uint64_t>& next_id) KOV_EXCLUDES(mu_);
  // The row leaves the table (its connection has closed).
  std::optional<ConnRow> remove(uint64_t id) KOV_EXCLUDES(mu_);

  struct Found {
    std::string remote_id_hex;
    std::optional<quic::Connection> connection;
  };
  // The row, also while it closes as idle.
  std::optional<Found> find(uint64_t id) const KOV_EXCLUDES(mu_);
  std::optional<std::string> remote_id(uint64_t id) const KOV_EXCLUDES(mu_);
  // An operation begins on the row: it is not idle until end_use. Nothing when there is no
  // such row, or it is closing as idle.
  std::optional<Found> begin_use(uint64_t id, Clock::time_point now) KOV_EXCLUDES(mu_);
  void end_use(uint64_t id, Clock::time_point now) KOV_EXCLUDES(mu_);
  // What the stream table counts of each connection's rows: those that are not finished
  // rows, and those that keep the connection from the sweep (see above).
  enum class RowCount { Live, Held };
  // The stream rows of connection `id` counted as `which` came up (`delta` 1) or down (-1)
  // by one. The stream table calls it under its own lock, with this one taken.
  void stream_rows_changed(uint64_t id, RowCount which, int delta, Clock::time_point now) KOV_REQUIRES(mu_);
  // The table's lock, for the stream table's calls of stream_rows_changed.
  Mutex& mu() KOV_RETURN_CAPABILITY(mu_) { return mu_; }

  // Gives up the idle rows this node dialed beyond `idle_per_peer` of each peer, the oldest
  // first.
  Closing sweep(Clock::time_point now) KOV_EXCLUDES(mu_);

  // A row that may go to make room at a bound (idle as a bound takes it).
  struct Candidate {
    uint64_t id;
    std::string remote_id_hex;
    quic::Connection connection;
    bool incoming;
    bool unanswered;  // holds a request still to be answered
  };
  // The rows of `peer` (of any peer when null) that may go to make room at a bound, in the
  // order they should: those this node dialed first, those with no stream to answer before
  // the others, and the oldest first. The caller picks among them without this table's lock
  // (it may ask the QUIC layer what each holds) and gives up its picks with give_up_if_idle.
  std::vector<Candidate> reclaim_candidates(const std::string* peer, Clock::time_point now) const
      KOV_EXCLUDES(mu_);
  // Gives row `id` up, handing its connection to `out`, if it is still idle as a bound
  // takes it.
  bool give_up_if_idle(uint64_t id, Clock::time_point now, Closing& out) KOV_EXCLUDES(mu_);

  size_t size() const KOV_EXCLUDES(mu_);
  // The incoming connections counted against the bounds, of one peer and in all.
  size_t counted(const std::string& peer) const KOV_EXCLUDES(mu_);
  void set_bounds(size_t per_peer, size_t per_host) KOV_EXCLUDES(mu_);
  void set_idle(size_t idle_per_peer, Clock::duration quiet) KOV_EXCLUDES(mu_);
  // Takes every row out for good; later adds fail.
  std::map<uint64_t, ConnRow> close_all() KOV_EXCLUDES(mu_);

 private:
  friend class StreamTable;  // names mu_ in its lock order
  struct Row {
    ConnRow row;
    bool incoming = false;  // made by the peer; the bounds count it while `counted` holds
    Ticket counted;         // none once given up
    size_t live = 0;       // stream rows that are not finished rows
    size_t held = 0;       // stream rows that keep it from the sweep
    size_t uses = 0;       // operations under way
    bool carried = false;  // has carried a stream row
    bool leaving = false;  // given up as idle; its close is under way
    Clock::time_point last;  // when something was last done on it
  };
  // Whether the row is idle; `at_bound` takes a row whose streams have ended as idle
  // without its quiet time.
  bool idle(const Row& r, Clock::time_point now, bool at_bound) const KOV_REQUIRES(mu_);
  // Marks the row as leaving, stops counting it and hands its connection to `out`.
  void give_up(uint64_t id, Row& r, Closing& out) KOV_REQUIRES(mu_);
  void sweep_peer(const std::string& peer, Clock::time_point now, Closing& out) KOV_REQUIRES(mu_);
  // The oldest idle incoming row at a bound: of `peer`, or of any peer when null.
  std::optional<uint64_t> oldest_idle_incoming(const std::string* peer, Clock::time_point now) const
      KOV_REQUIRES(mu_);

  mutable Mutex mu_ KOV_ACQUIRED_BEFORE(HeldTickets::mu_);
  std::map<uint64_t, Row> rows_ KOV_GUARDED_BY(mu_);  // by id, which is their age
  std::unordered_map<std::string, std::set<uint64_t>> by_peer_ KOV_GUARDED_BY(mu_);  // rows with a connection
  const std::shared_ptr<HeldTickets> incoming_;
  size_t idle_per_peer_ KOV_GUARDED_BY(mu_);
  Clock::duration quiet_ KOV_GUARDED_BY(mu_);
  std::optional<uint64_t> loopback_ KOV_GUARDED_BY(mu_);
  bool closed_ KOV_GUARDED_BY(mu_) = false;
};

}  // namespace kov
