// The effect journal: an operation that carries an operation id is not run again once its
// completion is recorded. An effect that ran but whose completion was never recorded (the
// broker crashed between the effect and its DONE line, or writing DONE failed) runs again
// when the operation is retried, so such a retry applies the effect a second time.
//
// A client may send one operation twice (after a lost reply, after a broker restart) and
// mark it with an op_id. EffectJournal::run runs the effect unless its key is already
// done, and records journaled kinds in an append-only text file, one record per line:
//
//   PENDING <session_id> <op_id> <kind>     written before the effect runs
//   DONE <session_id> <op_id>               written after it succeeded
//
// Only DONE lines make a key done at load; the kind is not part of the key, so all
// network effects (session id 0) share one space of operation ids. Keys of the kind
// "pty" live in memory only and are forgotten at every restart.
//
// Each record is appended with one write(2) and fdatasync'ed before the run goes on. A
// record torn by a crash (an unterminated last line) is ignored at load, and the file is
// re-terminated at open so that the torn bytes can never join a later line into a record.
// Every error of the journal's file names it: "write <path>: No space left on device",
// "fdatasync <path>: ...", "<path>: stream did not contain valid UTF-8".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kov/base/fd.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"

namespace kov {

struct EffectKey {
  uint64_t session_id = 0;  // 0 for every network effect
  uint64_t op_id = 0;
  friend bool operator==(const EffectKey&, const EffectKey&) = default;
};

struct EffectKeyHash {
  size_t operator()(const EffectKey& k) const noexcept {
    return std::hash<uint64_t>{}(k.session_id * 0x9E3779B97F4A7C15ull ^ k.op_id);
  }
};

enum class EffectKind : uint8_t {
  Pty = 0,       // "input" with an op_id; never written to the file
  Spool = 1,
  Registry = 2,
  NetDial = 3,   // "net-dial" with an op_id
  NetSend = 4,   // "net-stream-open" and "net-stream-send" with an op_id
};

enum class EffectOutcome {
  Applied,         // the effect ran now and its completion is recorded
  AlreadyApplied,  // the key was already done; the effect was not called
};

namespace effect {

// "pty", "spool", "registry", "net-dial", "net-send".
std::string_view as_str(EffectKind kind);
// False only for EffectKind::Pty.
bool is_journaled(EffectKind kind);

// Two words, each an unsigned 64-bit decimal (digits with an optional leading '+', no
// overflow), as the session id and the operation id; nothing when either is not one.
std::optional<EffectKey> parse_key(std::string_view session_word, std::string_view op_word);

}  // namespace effect

class EffectJournal {
 public:
  using Effect = std::move_only_function<Status()>;

  // Creates the missing parent directories (mode 0700 whatever the umask), opens the
  // file for appending (creating it with mode 0600; anything but a regular file fails,
  // see fdio::open_regular, and a link in its place fails with "<path> is a symbolic
  // link", ELOOP, never followed), takes an exclusive lock on it for the journal's life
  // and loads the done keys from that locked descriptor (an
  // unreadable file, or a terminated line that is not UTF-8, fails — the latter with
  // IoKind::InvalidData). A journal whose lock another journal holds, in this process
  // or another, fails with "home <dir> is in use by another broker (<path> is locked)",
  // <dir> the journal's directory: one home has one broker.
  static Result<std::shared_ptr<EffectJournal>> open(const std::string& path);

  // Runs `effect` unless its key (session_id, op_id) is done:
  // - key already done: AlreadyApplied, the effect is dropped uncalled;
  // - another run of the same key still running: waits for it, then AlreadyApplied when
  //   that run succeeded, or runs the effect itself when it failed;
  // - otherwise a journaled kind appends PENDING (a failure is returned, the effect not
  //   called), the effect runs without the journal's lock held, and on success DONE is
  //   appended and the key becomes done (Applied). The effect's error, or a failure to
  //   write DONE, is returned; the key then stays not done and a later run retries it.
  Result<EffectOutcome> run(uint64_t session_id, uint64_t op_id, EffectKind kind, Effect effect);

  // Whether the key is done (loaded from the file or completed by a run).
  bool is_done_for_testing(const EffectKey& key) const;

  const std::string& path() const { return path_; }

  EffectJournal(std::string path, UniqueFd fd, std::unordered_set<EffectKey, EffectKeyHash> done);

 private:
  // Appends one record and its newline with one write, then fdatasync.
  Status append(const std::string& record) KOV_REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  CondVar settled_;  // a key left in_flight_
  UniqueFd fd_;
  std::unordered_set<EffectKey, EffectKeyHash> done_ KOV_GUARDED_BY(mu_);
  std::unordered_set<EffectKey, EffectKeyHash> in_flight_ KOV_GUARDED_BY(mu_);
  // An earlier append failed: part of its record may be in the file.
  bool torn_ KOV_GUARDED_BY(mu_) = false;
};

}  // namespace kov
