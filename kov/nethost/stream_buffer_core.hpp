// The state a stream buffer shares with its writer thread, which may outlive the buffer,
// and with its budget (kov/nethost/stream_budget.cpp), which releases held chunks across
// buffers. For the stream buffer's and the budget's own code only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kov/base/chunk_arena.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/nethost/feed.hpp"
#include "kov/nethost/held_chunks.hpp"
#include "kov/nethost/stream_buffer.hpp"
#include "kov/proto/connwriter.hpp"

namespace kov {

namespace nethost_feed {

// One event of a stream: "net-stream-data" for `seq` with `bytes`, or, with no bytes,
// "net-stream-eof" whose next_seq is `seq`.
struct StreamEvent {
  uint64_t seq = 0;
  Chunk bytes;  // no data: the end
};

// Where a buffer's held data stands in the order of release (see StreamBudget).
enum Standing : size_t { kEndedHanded, kOpenHanded, kEndedUnhanded, kOpenUnhanded, kStandings };

}  // namespace nethost_feed

using nethost_feed::Chunk;
using nethost_feed::StreamEvent;

struct StreamBuffer::Core : nethost_feed::Feed<StreamEvent> {
  Core(uint64_t id, uint64_t conn, size_t cap) : stream_id(id), conn_id(conn), chunks(cap) {}

  const uint64_t stream_id;
  const uint64_t conn_id;
  nethost_feed::HeldChunks chunks KOV_GUARDED_BY(mu);
  size_t held_memory KOV_GUARDED_BY(mu) = 0;  // of `chunks`, as StreamBuffer::held_memory counts it
  // The arena blocks that held chunks are carved from, with how many each. Chunks arrive in
  // block order, so the newest block is last and the oldest first.
  std::vector<std::pair<const void*, size_t>> blocks KOV_GUARDED_BY(mu);
  bool finished KOV_GUARDED_BY(mu) = false;
  StreamBuffer::Snapshot snapshot() const KOV_REQUIRES(mu) { return {chunks.next_seq(), finished, subscriber != nullptr}; }
  bool handed_all KOV_GUARDED_BY(mu) = true;  // every held chunk has been queued for a subscriber

  nethost_feed::Standing standing() const KOV_REQUIRES(mu) {
    using namespace nethost_feed;
    if (finished) return handed_all ? kEndedHanded : kEndedUnhanded;
    return handed_all ? kOpenHanded : kOpenUnhanded;
  }
  // Keeps `c` as the newest held chunk and returns its number; the chunks beyond the
  // capacity go into `out`.
  uint64_t hold(Chunk c, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    held_memory += StreamBuffer::kChunkRecord + c.memory.alloc;
    if (const void* b = c.memory.block) {
      auto it = std::find_if(blocks.rbegin(), blocks.rend(), [b](const auto& e) { return e.first == b; });
      if (it != blocks.rend()) {
        ++it->second;
      } else {
        blocks.emplace_back(b, 1);
        held_memory += ChunkArena::kBlockSize;
      }
    }
    return chunks.push(std::move(c), [&](Chunk&& old) {
      mu.assert_held();  // called in place, under the caller's lock
      let_go(std::move(old), out);
    });
  }
  // Takes the oldest held chunk out into `out`.
  void drop_oldest(std::vector<Chunk>& out) KOV_REQUIRES(mu) { let_go(chunks.pop_oldest(), out); }
  // A chunk no longer held goes into `out`.
  void let_go(Chunk c, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    held_memory -= StreamBuffer::kChunkRecord + c.memory.alloc;
    if (const void* b = c.memory.block) {
      auto it = std::find_if(blocks.begin(), blocks.end(), [b](const auto& e) { return e.first == b; });
      if (--it->second == 0) {
        blocks.erase(it);
        held_memory -= ChunkArena::kBlockSize;
      }
    }
    out.push_back(std::move(c));
  }

  FramePtr encode(const StreamEvent& ev) const {
    if (ev.bytes.data) return connwriter::data_event_frame(NetStreamData::wire_kind, "stream_id", stream_id, ev.seq, ev.bytes.bytes());
    return connwriter::frame_or_error(msg::net_stream_eof_event(stream_id, ev.seq));
  }
  static size_t weight(const StreamEvent& ev) { return ev.bytes.size; }
  size_t room_below() const { return StreamBuffer::kQueueLimit; }
  bool ended() const KOV_REQUIRES(mu) { return finished; }
};

}  // namespace kov
