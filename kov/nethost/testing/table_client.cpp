/*
 * Turns the envelopes a test client receives into short strings that can be compared as a list.
 */
#include "kov/nethost/testing/table_client.hpp"

#include <string>
#include <vector>

#include "kov/base/base64.hpp"
#include "kov/base/json.hpp"
#include "kov/netapi/nethost_api.hpp"

namespace kov::testing {

// The span points into s, which must outlive it and stay unmodified.
std::span<const uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::vector<std::string> drain(RawClient& c, std::chrono::milliseconds first,
                               std::chrono::milliseconds quiet, size_t at_least) {
  std::vector<std::string> out;
  // With first = 3000 ms, quiet = 150 ms and at_least = 2, the waits for the first two events are
  // 3000 ms each and later ones 150 ms. Events of unknown kind count towards at_least too.
  for (std::chrono::milliseconds wait = first;; wait = out.size() < at_least ? first : quiet) {
    auto env = c.next(wait);
    if (!env) break;
    if (env->kind == "net-stream-data") {
      auto d = json::decode<NetStreamData>(env->payload);
      auto raw = base64::decode(d->data_b64);
      // Sequence 4 carrying "hi" becomes "d4:hi".
      out.push_back("d" + std::to_string(d->seq) + ":" + std::string(raw->begin(), raw->end()));
    } else if (env->kind == "net-stream-eof") {
      out.push_back("eof" + std::to_string(json::decode<NetStreamEof>(env->payload)->next_seq));
    } else if (env->kind == "net-presence-event") {
      auto p = json::decode<NetPresenceEvent>(env->payload);
      out.push_back(p->kind + std::to_string(p->seq) + "/" + std::to_string(p->conn_id));
    } else {
      out.push_back("?" + env->kind);
    }
  }
  return out;
}

}  // namespace kov::testing
