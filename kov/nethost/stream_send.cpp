#include "kov/nethost/stream_send.hpp"

#include <system_error>
#include <utility>

namespace kov {
namespace {

// Whether a failure of the write half means that the stream takes no more bytes: it or its
// connection has ended.
bool ends_sending(const IoError& e) { return e.kind == IoKind::Closed || e.kind == IoKind::TimedOut; }

std::unexpected<IoError> of_kind_other(IoError e) {
  e.kind = IoKind::Other;
  return std::unexpected(std::move(e));
}

}  // namespace

StreamSend::StreamSend(std::unique_ptr<ByteWriter> writer, asio::any_io_executor runtime)
    : runtime_(std::move(runtime)), writer_(std::move(writer)) {}

std::optional<std::string> StreamSend::cut_error() const {
  if (!cut_.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lk(cut_mu_);
  return cut_text_;
}

void StreamSend::record_cut(std::string text) {
  MutexLock lk(cut_mu_);
  if (cut_.load(std::memory_order_relaxed)) return;
  cut_text_ = std::move(text);
  cut_.store(true, std::memory_order_release);
}

void StreamSend::abandon() {
  if (abandoned_) return;
  abandoned_ = true;
  if (writer_) writer_->reset(kSendCutCode);
}

asio::awaitable<Status> StreamSend::send(std::span<const uint8_t> bytes, bool finish, std::string cut_text,
                                         Report& report) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  auto done = [&report](Status s) {
    report.status = s;
    return s;
  };
  // The one way a cut send ends (see the header).
  auto cut_off = [&](bool holding_lock) {
    record_cut(std::move(cut_text));
    report.ended = true;
    if (holding_lock) {
      abandon();
    } else {
      runtime::spawn_detached(
          runtime_, "abandoning a cut stream",
          [](std::shared_ptr<StreamSend> self) -> asio::awaitable<void> {
            auto g = co_await self->lock_.lock();
            if (g) self->abandon();
          }(shared_from_this()));
    }
    return done(io_error(IoKind::Other, *cut_error()));
  };
  if (auto cut = cut_error()) co_return done(io_error(IoKind::Other, std::move(*cut)));
  auto guard = co_await lock_.lock();
  // Cut off while queued, behind a send that was cut off, or the moment the lock came.
  if (!guard) co_return cut_off(false);
  if (cut_error() || cs.cancelled() != asio::cancellation_type::none) co_return cut_off(true);
  if (!writer_) {
    report.ended = true;
    co_return done(of_kind_other(IoError{IoKind::Closed, closed_text_}));
  }
  Status s;
  bool cut = false;
  try {
    if (!bytes.empty()) s = co_await writer_->write_all(bytes);
    if (s && finish) s = co_await writer_->finish();
  } catch (const std::system_error&) {
    cut = true;  // a wait begun after the cancellation refuses to start
  }
  if (cut || (!s && cs.cancelled() != asio::cancellation_type::none)) co_return cut_off(true);
  if (!s) {
    report.ended = ends_sending(s.error());
    co_return done(of_kind_other(std::move(s.error())));
  }
  if (finish) report.ended = true;
  co_return done(Status{});
}

void StreamSend::connection_closed(const std::string& why) {
  auto g = lock_.try_lock();
  if (!g || !writer_) return;
  writer_.reset();
  closed_text_ = why;
}

void StreamSend::drop() {
  auto g = lock_.try_lock();
  if (g) writer_.reset();
}

}  // namespace kov
