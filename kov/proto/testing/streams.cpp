/*
 * Gives tests of frame code a reader and a writer in memory, a connected socket pair and hand-made
 * frame bytes.
 */
#include "kov/proto/testing/streams.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kov::testing {

Status MemReader::read_exact(std::span<uint8_t> out) {
  // With 4 bytes left and 10 asked for, the 4 are copied and consumed before Closed is returned.
  const size_t n = std::min(out.size(), bytes_.size() - pos_);
  std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  if (n < out.size()) return io_error(IoKind::Closed, "unexpected end of file");
  return {};
}

Status MemWriter::write_all(std::span<const uint8_t> buf) {
  bytes.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  return {};
}

std::pair<LocalStream, LocalStream> stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {LocalStream(UniqueFd(fds[0])), LocalStream(UniqueFd(fds[1]))};
}

std::string frame_bytes(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  // Most significant byte first: a body of 258 bytes gets the prefix 0, 0, 1, 2.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

}  // namespace kov::testing
