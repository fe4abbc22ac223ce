// A stream's sending side in the network host: its write half, one send at a time, the rule
// for a send cut off at the operation bound, and the half's end when its connection closes.
//
// The cut-off rule. A send is cut off when its bound cancels it before it has written and
// finished all it was given, whether it was writing or still waiting for the send before
// it. Part of it may have gone out, so the stream takes no more sends: every later one
// fails with the cut send's error and writes nothing, so that the peer never reads bytes of
// a later send after the torn end of the cut one. The write half is then reset (code
// kSendCutCode), under the send lock, so that the peer sees the stream end rather than wait
// for the rest of the torn send (what was written and not yet sent is dropped): at once
// when the cut send holds the lock, else by a task on the host's runtime as soon as the
// lock is free (the send holding it may be writing still).
//
// Thread-safe: a send runs on its caller's thread (runtime::call_on_caller), the others on
// the host's runtime; the send lock orders them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio.hpp>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/runtime/bytestream.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {

class StreamSend : public std::enable_shared_from_this<StreamSend> {
 public:
  // The application error code a cut-off stream is reset with. The peer learns only that
  // the stream was abandoned; nothing here reads the code back.
  static constexpr uint64_t kSendCutCode = 1;

  // `writer` (none: nothing can be sent) is the stream's write half; `runtime` runs the
  // reset of a cut send that could not take the lock.
  StreamSend(std::unique_ptr<ByteWriter> writer, asio::any_io_executor runtime);

  // What a send leaves its caller: runtime::call_on_caller drives a task it has cancelled
  // to its end but hands back nothing of it.
  struct Report {
    std::optional<Status> status;  // how the send ended; set when the task ends
    // The sending side has ended: this send finished it, failed because the stream or its
    // connection ended, or was cut off.
    bool ended = false;
  };
  // Writes `bytes` and, when `finish`, ends the stream. A cut send fails with `cut_text`
  // (the bound's message); so does every later send, with the first cut's text. The
  // failures of the write half come of kind Other with their text, as the host gives the
  // failures of the layers below. `bytes` and `report` must stay valid until the task has
  // ended (runtime::call_on_caller waits for that).
  asio::awaitable<Status> send(std::span<const uint8_t> bytes, bool finish, std::string cut_text, Report& report);

  // Its connection has closed: the write half goes, since nothing can be sent on it any
  // more and it holds the closed connection's whole state, and later sends fail with
  // `why`. A send under way keeps the half until it fails, as it will.
  void connection_closed(const std::string& why);
  // The host is going: the write half goes (finishing the stream) unless a send holds it.
  void drop();

 private:
  // The error of the send that was cut off, if one was.
  std::optional<std::string> cut_error() const KOV_EXCLUDES(cut_mu_);
  // Records that a send was cut off; the first cut's text stays.
  void record_cut(std::string text) KOV_EXCLUDES(cut_mu_);
  // Resets the write half of a cut stream, once; the send lock must be held.
  void abandon();

  const asio::any_io_executor runtime_;
  AsyncMutex lock_;                      // one send at a time
  std::unique_ptr<ByteWriter> writer_;   // under lock_; none once the connection has closed
  std::string closed_text_;              // under lock_: why, once `writer_` is gone
  bool abandoned_ = false;               // under lock_: the write half was reset
  std::atomic<bool> cut_{false};         // set once, after cut_text_
  mutable Mutex cut_mu_;
  std::string cut_text_ KOV_GUARDED_BY(cut_mu_);
};

}  // namespace kov
