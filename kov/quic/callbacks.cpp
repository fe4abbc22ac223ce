#include "kov/quic/callbacks.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/quic/connection_core.hpp"
#include "kov/quic/tls.hpp"

namespace kov::quic {
namespace {

ConnCore& cc(void* user_data) { return *static_cast<ConnCore*>(user_data); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  crypto::random_bytes(std::span(dest, len));
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  crypto::random_bytes(std::span(cid->data, cidlen));
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                   c.ep->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto self = c.ep->find_conn(&c);
  if (self) c.ep->map_cid(cid_key(*cid), self);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  auto k = cid_key(*cid);
  auto it = c.ep->by_cid.find(k);
  if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
  std::erase(c.cids, k);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  c.alpn = selected_alpn(c.tls);
  if (c.server) {
    if (!c.peer.key) return NGTCP2_ERR_CALLBACK_FAILURE;  // a key is required
    if (c.ep->cfg.admit) {
      // Decided before anything is written: ngtcp2 only queues HANDSHAKE_DONE here, and a
      // refused connection's next packet is its close.
      AdmitVerdict v = c.ep->cfg.admit(*c.peer.key, c.alpn);
      if (v.refusal) {
        c.refusal = std::move(v.refusal);
        return 0;
      }
      c.kept = std::move(v.kept);
    }
    c.ready = true;
    c.state = ConnState::Established;
    c.ready_waiters.notify_all();
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  if (!c.server) {
    if (!c.peer.key) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.ready = true;
    c.state = ConnState::Established;
    c.ready_waiters.notify_all();
  }
  return 0;
}

bool remote_initiated(const ConnCore& c, int64_t sid) KOV_REQUIRES(c.ep->mu) {
  bool client_initiated = (sid & 1) == 0;
  return c.server == client_initiated;
}

int stream_open_cb(ngtcp2_conn* conn, int64_t sid, void* ud) {
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  if (!remote_initiated(c, sid) || (sid & 2) != 0) return 0;  // bidirectional only
  auto s = std::make_shared<StreamCore>();
  s->id = sid;
  s->tx.budget = c.budget;
  c.streams[sid] = s;
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  c.incoming_streams.push_back(s);
  c.accept_waiters.notify_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t,
                        const uint8_t* data, size_t len, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  cc(ud).ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  if (!s || s->recv_abandoned) {
    // Nobody reads this stream: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    cc(ud).account(ConnCore::Rx::Discarded, len);
    return 0;
  }
  if (len) {
    s->rx.append(cc(ud).ep->blocks, data, len);
    cc(ud).account(ConnCore::Rx::Delivered, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->readers.notify_all();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  s->tx.ack(c.ep->blocks, offset + len);
  // Writers wait for every byte to be acknowledged, for room in the stream's buffer or,
  // while the connection's budget is spent (room_waiting), for the stream's own room;
  // they are woken once a useful amount is free, not at every acknowledgement.
  const uint64_t held = s->tx.held(), limit = c.ep->cfg.transport.stream_send_buffer;
  const bool room = s->tx.room_waiting
                        ? held < SendQueue::kOwnRoom
                        : held + std::min<uint64_t>(limit / 4, SendQueue::kCopyBurst) <= limit;
  if (held == 0 || room) s->writers.notify_all();
  c.room_freed();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, void* ud, void* sud) {
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  if (remote_initiated(c, sid) && (sid & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (auto* s = static_cast<StreamCore*>(sud)) {
    s->closed = true;
    if (!s->fin_received && !s->recv_error) s->recv_error = IoError{IoKind::Closed, "stream closed"};
    // A sending side that neither sent our end nor was reset by us was ended by the
    // peer's STOP_SENDING (which gives the stream an error code), even when nothing had
    // been written yet: later writes must fail, not vanish.
    if (!s->tx.fin_sent && !s->tx.send_error) {
      s->tx.send_error = IoError{IoKind::Closed,
                                 (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? "stopped by peer" : "stream closed"};
      s->tx.refuse_writes();
    }
    s->tx.drop_queued(c.ep->blocks);
    s->readers.notify_all();
    s->writers.notify_all();
    c.room_freed();
  }
  c.streams.erase(sid);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void*, void* sud) {
  if (auto* s = static_cast<StreamCore*>(sud)) {
    if (!s->fin_received) s->recv_error = IoError{IoKind::Closed, fmt::format("stream reset by peer: error {}", code)};
    s->readers.notify_all();
  }
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  c.open_waiters.notify_all();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s || !s->tx.flow_blocked) return 0;
  s->tx.flow_blocked = false;
  ConnCore& c = cc(ud);
  c.ep->mu.assert_held();  // ngtcp2 calls it inside the engine's calls, under the lock
  auto it = c.streams.find(s->id);
  if (it != c.streams.end()) c.line_up(it->second);
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  ConnCore& c = *static_cast<ConnCore*>(ref->user_data);
  c.ep->mu.assert_held();  // ngtcp2's crypto layer calls it inside the engine's calls, under the lock
  return c.conn;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  // No stream_stop_sending: ngtcp2 calls it when this side stops reading a stream, which
  // leaves the sending side as it is (what was written, and the end, still go out).
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  return cb;
}

}  // namespace kov::quic
