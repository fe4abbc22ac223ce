/*
 * Builds a connection whose far end nobody reads, so that a write to it can be made to wait.
 */
#include "kov/proto/testing/stalled_client.hpp"

#include <memory>
#include <utility>

#include "kov/proto/testing/streams.hpp"

namespace kov::testing {

StalledClient stalled_client(bool full) {
  auto [near, far] = stream_pair();
  auto [recv, send] = std::move(near).split();
  (void)recv;
  auto writer = std::make_shared<ConnWriter>(std::move(send));
  if (full) {
    auto filler = connwriter::encode_frame(Envelope(kFillerKind, std::string(4096, 'f')));
    if (!filler) std::abort();
    // Stops at the first result other than Written; the filler is encoded once and reused.
    while (writer->try_write_encoded(*filler) == ConnWriter::TryWrite::Written) {
    }
  }
  return {std::move(writer), std::move(far)};
}

}  // namespace kov::testing
