// The network host's stream table: one row per stream, opened by either side, each with a
// StreamBuffer of the last kNetTableCapacity chunks received on it and at most one
// subscribed client, and the bounds on its rows.
//
// Finished rows. A row is a finished row once its stream has ended, nobody sends on it
// (SendSide) and no client is subscribed to it. Beyond the bound on a connection's finished
// rows its oldest leave the table, and beyond the host's, the oldest of the peer (endpoint
// id) that holds the most (FinishedRank), however many connections it spreads them over;
// their ids then answer "no such stream {}" as ids never issued do. Open rows, and rows
// with a subscriber, stay.
//
// Open rows. The rows of the streams a peer opened that are not finished rows count
// against a bound per peer and one for the host; past them a new stream is refused before
// it enters the table. Each count is a ticket (HeldTickets): admit_peer_stream hands it
// out, the stream carries it until add enters its row, and the row holds one for as long
// as it counts as open, so that a stream that never enters, and a row that leaves however
// it leaves, give their counts back. What this node's own clients open counts against
// neither.
//
// The table tells the connection table (kov/nethost/conn_table.hpp) how many of each
// connection's rows are not finished rows, and how many keep it in use for its sweep (a
// client follows the row, or its sending side is not Ended: a request whose answer may
// still come, however late), which its idle rule reads.
//
// Thread-safe. Lock order: this table's lock, then the connection table's (taken under it
// to tell it of a row's change), a stream buffer's (taken by the buffer's snapshot under
// it) and its tickets' (a leaf). A stream budget's lock is never taken under this table's (a buffer settles its
// budget with no lock held; kov/nethost/nethost_tables.hpp). Nothing under this table's
// lock writes to a client, waits for one, starts a thread or calls into the QUIC layer: a
// subscribe pins its row under the lock and subscribes to the buffer (which may start the
// feed's writer thread, with no lock held) after it, and rows that leave are released
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/nethost/conn_table.hpp"
#include "kov/nethost/held_bounds.hpp"
#include "kov/nethost/stream_buffer.hpp"
#include "kov/nethost/stream_buffer_core.hpp"
#include "kov/nethost/stream_send.hpp"
#include "kov/proto/msg.hpp"

namespace kov {

// Whether a client may still send on a stream, as far as the host knows. The QUIC layer
// does not say when a peer has stopped our side of a stream, so a stream the peer opened
// and nobody here has sent on counts as one that nobody will send on once the peer's side
// has ended: a peer that opens streams and drops them (which stops our side of each) makes
// any number of those, while the ones that can still take bytes are never more than a
// connection's stream credit at once.
enum class SendSide {
  Unused,  // opened by the peer, nothing sent on it yet
  Open,    // opened here, or sent on, and not ended
  Ended,   // ended by a send, failed because the stream or its connection ended, or the
           // connection has closed
};

struct StreamEntry;

class StreamTable {
 public:
  struct Limits {
    size_t finished_per_conn;
    size_t finished_per_host;
    size_t open_per_peer;
    size_t open_per_host;
  };
  StreamTable(ConnTable& conns, Limits limits);
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // The count of one stream a peer opened against the bounds on open rows; it gives the
  // count back when it goes.
  using Ticket = HeldTickets::Ticket;
  // Whether the peer `remote_hex` may open one more stream: its ticket when it may, none
  // when it may not (and then writes the line of a first refusal).
  Ticket admit_peer_stream(const std::string& remote_hex) KOV_EXCLUDES(mu_);
  // Enters row `id`, a new stream: one the peer opened with the ticket its admission gave,
  // which the row holds from then on, one opened here with none. False once the table has been emptied
  // for good (close_all): it did not enter, and the ticket has given its count back.
  bool add(uint64_t id, std::shared_ptr<StreamEntry> entry, SendSide side, Ticket admitted = {}) KOV_EXCLUDES(mu_);
  std::shared_ptr<StreamEntry> find(uint64_t id) const KOV_EXCLUDES(mu_);
  size_t size() const KOV_EXCLUDES(mu_);

  // The row's stream, subscriber or sending side may have changed: takes its standing
  // afresh (and drops finished rows beyond the bounds).
  void row_changed(uint64_t id) KOV_EXCLUDES(mu_);
  // A send on the row is about to start (Open), or has ended its sending side (Ended).
  void mark_send(uint64_t id, StreamEntry& e, SendSide side) KOV_EXCLUDES(mu_);
  // The connection has closed: nothing can be sent on its streams any more. Gives the
  // rows of the connection that are still in the table.
  std::vector<std::shared_ptr<StreamEntry>> conn_closed(uint64_t conn_id) KOV_EXCLUDES(mu_);

  std::vector<NetStreamInfo> list() const KOV_EXCLUDES(mu_);
  // Subscribes `writer` to the row's buffer from `from_seq` ("no such stream {}" when there
  // is none). The row cannot leave the table between its finding and the subscription.
  Status subscribe(uint64_t id, ConnWriterPtr writer, uint64_t from_seq) KOV_EXCLUDES(mu_);

  // Every row, for the host's last sends.
  std::vector<std::shared_ptr<StreamEntry>> entries() const KOV_EXCLUDES(mu_);
  // Takes every row out for good; later adds fail.
  std::unordered_map<uint64_t, std::shared_ptr<StreamEntry>> close_all() KOV_EXCLUDES(mu_);

  // Tests only.
  void set_finished_bounds(size_t per_conn, size_t per_host) KOV_EXCLUDES(mu_);
  void set_open_bounds(size_t per_peer, size_t per_host) KOV_EXCLUDES(mu_);
  // `hook` (or none) runs in each subscribe between finding the row and subscribing to it,
  // with the row pinned and no lock held.
  void set_subscribe_hook(std::function<void()> hook) KOV_EXCLUDES(mu_);

 private:
  friend struct StreamEntry;
  using Gone = std::vector<std::shared_ptr<StreamEntry>>;  // released after the lock

  // A peer that holds finished rows, as the host's bound takes them: the one with the most
  // first and, among those with as many, the one whose oldest row is oldest.
  struct FinishedRank {
    size_t rows = 0;
    uint64_t oldest = 0;  // the id of its oldest finished row
    std::string peer;     // its endpoint id (hex)
    bool operator<(const FinishedRank& o) const {
      if (rows != o.rows) return rows > o.rows;
      return oldest < o.oldest;  // a row belongs to one peer: this decides
    }
  };
  static FinishedRank rank_of(const std::string& peer, const std::set<uint64_t>& rows);

  void settle(uint64_t id, Gone& gone) KOV_REQUIRES(mu_);
  void list_finished(uint64_t id, StreamEntry& e) KOV_REQUIRES(mu_);
  void unlist_finished(uint64_t id, StreamEntry& e) KOV_REQUIRES(mu_);
  void hold_open(StreamEntry& e, bool open) KOV_REQUIRES(mu_);
  void set_live(StreamEntry& e, bool live) KOV_REQUIRES(mu_);
  void set_held(StreamEntry& e, bool held) KOV_REQUIRES(mu_);
  // The row's buffer's snapshot, its lock taken under this table's.
  StreamBuffer::Snapshot standing(const StreamEntry& e) const KOV_REQUIRES(mu_);
  void drop_finished(uint64_t id, Gone& gone) KOV_REQUIRES(mu_);

  ConnTable& conns_;
  mutable Mutex mu_ KOV_ACQUIRED_BEFORE(ConnTable::mu_, StreamBuffer::Core::mu, HeldTickets::mu_);
  std::unordered_map<uint64_t, std::shared_ptr<StreamEntry>> rows_ KOV_GUARDED_BY(mu_);
  // The finished rows, by id (which is their age), per connection and per peer, counted for
  // the host; the peers that hold any, ranked for the host's bound.
  std::unordered_map<uint64_t, std::set<uint64_t>> finished_by_conn_ KOV_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::set<uint64_t>> finished_by_peer_ KOV_GUARDED_BY(mu_);
  std::set<FinishedRank> finished_ranks_ KOV_GUARDED_BY(mu_);
  size_t finished_count_ KOV_GUARDED_BY(mu_) = 0;
  size_t finished_per_conn_ KOV_GUARDED_BY(mu_);
  size_t finished_per_host_ KOV_GUARDED_BY(mu_);
  const std::shared_ptr<HeldTickets> open_rows_;
  std::function<void()> subscribe_hook_ KOV_GUARDED_BY(mu_);
  bool closed_ KOV_GUARDED_BY(mu_) = false;
};

// One stream's row; shared by the table and by any send in progress.
struct StreamEntry {
  std::string remote_id_hex;
  std::shared_ptr<StreamBuffer> buffer;
  uint64_t conn_id = 0;
  std::shared_ptr<StreamSend> send;  // its sending side (kov/nethost/stream_send.hpp)
  bool initiated_locally = false;

 private:
  friend class StreamTable;
  // The row's standing in its table, guarded by the table's lock: each accessor names the
  // table whose lock it requires, so that the lock check holds every caller to that lock.
  SendSide& send_side(StreamTable& t) KOV_REQUIRES(t.mu_);
  bool& finished_row(StreamTable& t) KOV_REQUIRES(t.mu_);  // listed in the finished rows
  // Opened by the peer of a QUIC connection (it entered with a ticket): counted while an
  // open row, by the ticket it holds then.
  bool& peer_opened(StreamTable& t) KOV_REQUIRES(t.mu_);
  HeldTickets::Ticket& open_count(StreamTable& t) KOV_REQUIRES(t.mu_);
  bool& live(StreamTable& t) KOV_REQUIRES(t.mu_);          // told to the connection table
  bool& held(StreamTable& t) KOV_REQUIRES(t.mu_);          // told to it too: keeps it from the sweep
  size_t& pins(StreamTable& t) KOV_REQUIRES(t.mu_);        // subscribes under way
  SendSide send_side_ = SendSide::Unused;
  bool finished_row_ = false;
  bool peer_opened_ = false;
  HeldTickets::Ticket open_count_;
  bool live_ = false;
  bool held_ = false;
  size_t pins_ = 0;
};

inline SendSide& StreamEntry::send_side([[maybe_unused]] StreamTable& t) { return send_side_; }
inline bool& StreamEntry::finished_row([[maybe_unused]] StreamTable& t) { return finished_row_; }
inline bool& StreamEntry::peer_opened([[maybe_unused]] StreamTable& t) { return peer_opened_; }
inline HeldTickets::Ticket& StreamEntry::open_count([[maybe_unused]] StreamTable& t) { return open_count_; }
inline bool& StreamEntry::live([[maybe_unused]] StreamTable& t) { return live_; }
inline bool& StreamEntry::held([[maybe_unused]] StreamTable& t) { return held_; }
inline size_t& StreamEntry::pins([[maybe_unused]] StreamTable& t) { return pins_; }

}  // namespace kov
