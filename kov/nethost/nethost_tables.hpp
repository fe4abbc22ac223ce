// The sequence-numbered tables of the network host that a local client subscribes to:
// one StreamBuffer per stream (the chunks received on it) and one PresenceLog per host
// (connections coming and going).
//
// Each keeps the last `capacity` entries (kNetTableCapacity in the host), numbered from 0
// in arrival order (a SeqLog, as a terminal session's replay), and at most one subscriber:
// a client connection's ConnWriter. A subscriber sees each number at most once per
// subscription, in order, and a replay is never interleaved with a live entry. Failed
// writes to a subscriber are ignored (the subscription and the data stay) and a broken
// writer drops the frame. The tables never close a client's connection of their own
// accord; a subscribe that replaces a subscriber may drop the last hold of the replaced
// client's ConnWriter, which closes that client's socket, and does so with no table lock
// held (the host's stream table subscribes with its row pinned, outside its lock).
//
// Neither table writes to its subscriber on the thread that pushes (a runtime thread of the
// host, which must never wait for a client): an entry is queued for the subscriber, and a
// writer thread of the table encodes the queued events and writes them in as few writes as
// it can. The thread is started by subscribe, on the subscribing thread (a broker thread),
// so pushing never starts one: should it not start, subscribe fails with the start's error
// and leaves the table as it was, and the client hears of it in the subscribe command's
// reply. The thread ends when nothing more can come to its subscriber (the subscription
// was replaced or ended, or the stream's end has been written), so a client that follows
// one ended stream after another keeps no thread per stream. Events still queued for a
// subscriber that subscribes again are written to it before the new subscription's replay,
// as if they had been written at once; those still queued for a subscriber that another
// replaced, or that unsubscribed, are dropped (a replaced writer that is mid-write finishes,
// or fails, that write alone). The queues are bounded, each in its own way:
//   - a StreamBuffer's (kQueueLimit events) holds back its receive pump: the pump waits,
//     asynchronously, leaving the runtime thread free, until the writer has caught up, so a
//     client that reads slowly still slows the pump that feeds it and, through QUIC flow
//     control, the sending peer;
//   - the PresenceLog's (as many events as the log holds) drops: events come from
//     connections coming and going, which nothing should hold back, so once a subscriber
//     has that many events waiting, later events are not queued for it. The log itself
//     keeps them; the subscriber sees a gap (its client's sequence check reports it) and
//     never a number twice or out of order, and a new subscription replays what the log
//     holds, as after entries dropped beyond its capacity.
//
//
// The subscriber, the events queued for it and the writer threads that drain the queue are
// the feed (kov/nethost/feed.hpp), which both tables share.
//
// The memory of the chunks a StreamBuffer holds for replay may count against a StreamBudget,
// which bounds what the buffers of one host keep in all and per connection (kov/nethost/stream_budget.hpp). That
// memory is counted by the buffer itself, beside its log's count bound: the budget releases
// chunks across buffers, in an order no single log could know.
//
// Lock order, for the host's tables and these: the host's stream table
// (kov/nethost/stream_table.hpp) before the host's connection table and before a stream
// buffer, and a stream budget before a stream buffer; the QUIC engine's lock before the
// connection table's (incoming connections are admitted under it); the lock of the counts
// against the bounds on connections and open rows (HeldTickets, kov/nethost/held_bounds.hpp)
// last of all, after the tables' and the engine's: it is a leaf, since a ticket may go under
// any of them (a row leaving, a connection freed by the engine). Each order is marked on
// the mutex that comes first and taken where the lock check sees both locks held: the
// stream table's in StreamTable::set_live and StreamTable::standing (a buffer's snapshot
// read under the table's lock), the budget's in StreamBudget's own functions. Nothing else
// is taken under a table's lock: the stream table's is never held while a budget's is
// taken, and no thread is started under either: the writer threads write to the
// subscriber with no table lock held, and a subscribe, which may start the feed's writer
// thread and settles the budget, runs with none. Every public operation takes the locks
// it needs itself; callers hold none of a table's.
#pragma once

#include <cstddef>

namespace kov {

// The entries a host's stream buffer and presence log keep.
inline constexpr size_t kNetTableCapacity = 4096;

}  // namespace kov
