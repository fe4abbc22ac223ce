/*
 * Builds whole-buffer and read-until-end reads out of repeated read_some calls, passing a read's
 * error on unchanged.
 */
#include "kov/runtime/bytestream.hpp"

#include <fmt/format.h>

namespace kov {

asio::awaitable<Status> ByteReader::read_exact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      co_return io_error(IoKind::Closed, fmt::format("stream finished early ({} bytes read)", got));
    }
    got += *n;
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<uint8_t>>> ByteReader::read_to_end(size_t limit) {
  std::vector<uint8_t> out;
  uint8_t chunk[16384];
  for (;;) {
    auto n = co_await read_some(std::span(chunk));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return out;
    // Tested before the insert, so out never grows past limit: with limit 4 and 2 bytes held, a
    // 3-byte read makes 5 and fails.
    if (out.size() + *n > limit) co_return io_error(IoKind::InvalidData, "stream too long");
    out.insert(out.end(), chunk, chunk + *n);
  }
}

}  // namespace kov
