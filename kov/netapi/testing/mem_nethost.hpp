// A network host in memory, for tests of the broker's network commands: the same
// interface, tables and texts as the real host, with peers that exist only as entries
// the test adds. Loopback connections and streams behave as on the real host (see the
// contract in nethost_contract.hpp); a stream on a peer connection keeps what is sent
// on it, and the test plays the peer's side with deliver() and finish_incoming().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kov/netapi/nethost_api.hpp"

namespace kov::testing {

class MemNetHost final : public NetHost {
 public:
  explicit MemNetHost(std::string node_id_hex = std::string(64, 'a'));

  // ---- the test's side
  // Makes a peer reachable by dial; returns its address in the JSON form.
  json::Value add_peer(const std::string& id_hex);
  // The JSON address of an endpoint id (reachable or not).
  static json::Value addr_json(const std::string& id_hex);
  // While set, every dial fails with this text.
  void fail_dials(std::optional<std::string> text);
  // While set, every send fails with this text.
  void fail_sends(std::optional<std::string> text);
  // Removes a connection's row and logs "disconnected"; its streams stay listed.
  void close_conn(uint64_t conn_id);
  // Data arriving from the peer on a stream, and the end of its incoming side.
  void deliver(uint64_t stream_id, std::string_view bytes);
  void finish_incoming(uint64_t stream_id);
  // What was sent on a peer stream, and whether its sending side was finished.
  std::string sent_on(uint64_t stream_id) const;
  bool send_finished(uint64_t stream_id) const;
  // The next pair_join outcome (success "joined subnet '{}'" until set).
  void set_pair_join(std::optional<PairJoinError> error);
  struct PairJoinCall {
    std::string subnet;
    std::string code;
    std::optional<std::string> responder_id;
  };
  std::optional<PairJoinCall> last_pair_join() const;
  int dial_calls() const;
  int send_calls() const;
  // The current subscribers, for identity checks.
  ConnWriterPtr stream_subscriber(uint64_t stream_id) const;
  ConnWriterPtr presence_subscriber() const;

  // ---- NetHost
  std::string node_id_hex() const override;
  json::Value local_addr() const override;
  uint64_t conn_count() const override;
  std::expected<std::unique_ptr<NetAddr>, std::string> decode_addr(const json::Value& v) const override;
  Result<NetConn> dial(const NetAddr& addr) override;
  NetConn dial_loopback() override;
  std::optional<std::string> conn_remote_id(uint64_t conn_id) const override;
  json::Value conn_remote_addr(uint64_t conn_id) const override;
  void record_dial_op(uint64_t op_id, uint64_t conn_id) override;
  std::optional<uint64_t> dial_op_conn(uint64_t op_id) const override;
  void record_stream_op(uint64_t op_id, uint64_t stream_id) override;
  std::optional<uint64_t> stream_op_stream(uint64_t op_id) const override;
  Result<uint64_t> open_stream(uint64_t conn_id) override;
  Status send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) override;
  std::vector<NetStreamInfo> list_streams() const override;
  Status subscribe_stream(uint64_t stream_id, ConnWriterPtr writer, uint64_t from_seq) override;
  Status subscribe_presence(ConnWriterPtr writer, uint64_t from_seq) override;
  void unsubscribe_streams(uint64_t stream_id, const ConnWriterPtr& writer) override;
  void unsubscribe_presence(const ConnWriterPtr& writer) override;
  std::expected<std::string, PairJoinError> pair_join(std::string_view subnet, std::string_view code,
                                                      const NetAddr* responder) override;

 private:
  struct Buffer {  // what a stream received; guarded by the host's mutex
    std::vector<std::string> chunks;
    bool finished = false;
    ConnWriterPtr subscriber;
  };
  struct Stream {
    uint64_t conn_id = 0;
    std::string remote_id_hex;
    bool initiated_locally = false;
    std::optional<uint64_t> partner;  // the other end of a loopback pair
    Buffer in;
    std::string sent;  // peer streams: what was sent
    bool send_finished = false;
  };
  struct Conn {
    std::string remote_id_hex;
    bool loopback = false;
  };

  void push_presence(const std::string& kind, uint64_t conn_id, const std::string& remote);  // holds mu_
  void append_chunk(uint64_t stream_id, Stream& s, std::string bytes);                         // holds mu_
  void end_incoming(uint64_t stream_id, Stream& s);                                            // holds mu_

  const std::string node_id_;
  mutable std::mutex mu_;
  std::map<std::string, bool> peers_;
  std::map<uint64_t, Conn> conns_;
  std::map<uint64_t, Stream> streams_;
  std::optional<uint64_t> loopback_;
  uint64_t next_conn_ = 1;
  uint64_t next_stream_ = 1;
  std::map<uint64_t, uint64_t> dial_ops_;
  std::map<uint64_t, uint64_t> stream_ops_;
  std::vector<NetPresenceEvent> presence_;
  ConnWriterPtr presence_sub_;
  std::optional<std::string> dial_failure_;
  std::optional<std::string> send_failure_;
  std::optional<PairJoinError> pair_join_error_;
  std::optional<PairJoinCall> last_pair_join_;
  int dial_calls_ = 0;
  int send_calls_ = 0;
};

}  // namespace kov::testing
