#include "kov/broker/effect.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "kov/base/text.hpp"
#include "kov/store/nofollow.hpp"
#include "kov/store/perch.hpp"

namespace kov {
namespace effect {

std::string_view as_str(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty: return "pty";
    case EffectKind::Spool: return "spool";
    case EffectKind::Registry: return "registry";
    case EffectKind::NetDial: return "net-dial";
    case EffectKind::NetSend: return "net-send";
  }
  return "pty";
}

bool is_journaled(EffectKind kind) { return kind != EffectKind::Pty; }

std::optional<EffectKey> parse_key(std::string_view session_word, std::string_view op_word) {
  auto s = text::parse_u64(session_word);
  auto o = text::parse_u64(op_word);
  if (!s || !o) return std::nullopt;
  return EffectKey{*s, *o};
}

}  // namespace effect

namespace {

// What follows a torn record when the file is re-terminated: a byte that is neither a
// digit nor white space glued to the torn line's last word, so that "DONE 0 12" (torn from
// "DONE 0 123") can never read as a completion of another key.
constexpr std::string_view kTornMark = "#\n";

using KeySet = std::unordered_set<EffectKey, EffectKeyHash>;

// Reads the done keys from the journal open at `fd`. *unterminated is set when the file
// does not end with a newline (its last, torn line is ignored).
Result<KeySet> load(int fd, const std::string& path, bool* unterminated) {
  KeySet done;
  *unterminated = false;
  auto content = fdio::read_fd(fd, path);
  if (!content) return std::unexpected(content.error());
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      *unterminated = true;
      break;
    }
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!text::is_utf8(line))
      return io_error(IoKind::InvalidData, path + ": stream did not contain valid UTF-8");
    auto words = text::split_whitespace(line);
    if (words.size() < 3 || words[0] != "DONE") continue;
    if (auto key = effect::parse_key(words[1], words[2])) done.insert(*key);
  }
  return done;
}

// One write of the whole record (retried only on a short write), then fdatasync; an
// error names the journal's file.
Status write_record(int fd, const std::string& path, std::string_view bytes) {
  if (auto st = fdio::write_fd(fd, path, bytes); !st) return st;
  if (::fdatasync(fd) != 0) return errno_fail(errno, "fdatasync " + path);
  return {};
}

}  // namespace

EffectJournal::EffectJournal(std::string path, UniqueFd fd, KeySet done)
    : path_(std::move(path)), fd_(std::move(fd)), done_(std::move(done)) {}

Result<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // The home and any missing parent are the owner's alone, whatever the umask.
  // Its error names the journal's parent, whichever level failed.
  if (auto made = perch::make_private_dirs(parent); !made) return errno_fail(made.error().os_code, parent.string());
  // A link in the journal's place is refused ("... is a symbolic link"), and so is a
  // file with more than one link ("... has more than one link"): the journal never
  // creates or appends to a file outside the home, and the keys it holds are not given
  // up by making a fresh one. Opened for reading too, so that the keys are loaded from
  // the very file that is locked below.
  auto opened = nofollow::open_single_link(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  // The journal is the file of one writer: a second broker on the same home would apply
  // operations the first has applied, and answer "already applied" for ones it never
  // ran. The lock is taken before the load, and the load reads this descriptor (not the
  // path, where another file may stand by then), so that the keys loaded are the locked
  // file's; the lock lasts as long as the descriptor, which the journal keeps for its life.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno_fail(errno, "lock " + path);
    std::string home = parent.empty() ? std::string(".") : parent.string();
    return std::unexpected(IoError{IoKind::Other,
                                   fmt::format("home {} is in use by another broker ({} is locked)", home, path),
                                   EWOULDBLOCK});
  }
  bool unterminated = false;
  auto done = load(fd.get(), path, &unterminated);
  if (!done) return std::unexpected(done.error());
  if (unterminated) {
    if (auto st = write_record(fd.get(), path, kTornMark); !st) return std::unexpected(st.error());
  }
  return std::make_shared<EffectJournal>(path, std::move(fd), std::move(*done));
}

Status EffectJournal::append(const std::string& record) {
  std::string bytes;
  bytes.reserve(record.size() + 3);
  if (torn_) bytes += kTornMark;
  bytes += record;
  bytes += '\n';
  auto st = write_record(fd_.get(), path_, bytes);
  // A failed write may have left part of the record behind: the next append closes it
  // off first (after a complete line the mark is a line of its own, ignored at load).
  torn_ = !st;
  return st;
}

bool EffectJournal::is_done_for_testing(const EffectKey& key) const {
  MutexLock lock(mu_);
  return done_.contains(key);
}

Result<EffectOutcome> EffectJournal::run(uint64_t session_id, uint64_t op_id, EffectKind kind,
                                         Effect effect) {
  const EffectKey key{session_id, op_id};
  const bool journaled = effect::is_journaled(kind);
  {
    UniqueLock lock(mu_);
    // An overlapping run of the same key decides for us: wait until it has settled.
    settled_.wait(lock, [&]() KOV_REQUIRES(mu_) { return !in_flight_.contains(key); });
    if (done_.contains(key)) return EffectOutcome::AlreadyApplied;
    if (journaled) {
      auto st = append(fmt::format("PENDING {} {} {}", session_id, op_id, effect::as_str(kind)));
      if (!st) return std::unexpected(st.error());
    }
    in_flight_.insert(key);
  }

  Status result = effect();
  effect = nullptr;  // whatever the effect holds goes before the journal's lock is taken

  UniqueLock lock(mu_);
  in_flight_.erase(key);
  settled_.notify_all();
  if (!result) return std::unexpected(result.error());
  if (journaled) {
    auto st = append(fmt::format("DONE {} {}", session_id, op_id));
    if (!st) return std::unexpected(st.error());
  }
  done_.insert(key);
  return EffectOutcome::Applied;
}

}  // namespace kov
