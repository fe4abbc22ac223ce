#include "kov/broker/translation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/text.hpp"
#include "kov/base/threads.hpp"
#include "kov/broker/program_end.hpp"

extern char** environ;

namespace kov {
namespace translation {
namespace {

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

constexpr NamedKey kNamedKeys[] = {
    {"enter", "\r"},         {"return", "\r"},        {"cr", "\r"},
    {"newline", "\n"},       {"lf", "\n"},            {"tab", "\t"},
    {"esc", "\x1b"},         {"escape", "\x1b"},      {"backspace", "\x7f"},
    {"bs", "\x7f"},          {"space", " "},          {"up", "\x1b[A"},
    {"down", "\x1b[B"},      {"right", "\x1b[C"},     {"left", "\x1b[D"},
    {"home", "\x1b[H"},      {"end", "\x1b[F"},       {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},     {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"},   {"del", "\x1b[3~"},      {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
};

// True when s is exactly one UTF-8 character.
bool is_one_char(std::string_view s) {
  if (s.empty() || !text::is_utf8(s)) return false;
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n == s.size();
}

}  // namespace

size_t command_bytes(const KeyCmd& cmd) { return sizeof(KeyCmd) + cmd.text.size(); }

std::optional<uint8_t> ctrl_byte(std::string_view rest) {
  if (rest == "space") return uint8_t{0x00};
  if (rest.size() != 1) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(rest[0]);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<uint8_t>(c & 0x1F);
  switch (c) {
    case '?': return uint8_t{0x7F};
    case '@': return uint8_t{0x00};
    case '[': return uint8_t{0x1B};
    case '\\': return uint8_t{0x1C};
    case ']': return uint8_t{0x1D};
    case '^': return uint8_t{0x1E};
    case '_': return uint8_t{0x1F};
    default: return std::nullopt;
  }
}

std::optional<std::string> key_bytes(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  std::string lower = text::ascii_lower(trimmed);
  for (const auto& k : kNamedKeys)
    if (k.name == lower) return std::string(k.bytes);
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (lower.starts_with(prefix)) {
      auto b = ctrl_byte(std::string_view(lower).substr(prefix.size()));
      if (!b) return std::nullopt;
      return std::string(1, static_cast<char>(*b));
    }
  }
  if (is_one_char(trimmed)) return std::string(trimmed);
  return std::nullopt;
}

json::Decoded<KeyCmd> decode_key_cmd(std::string_view line) {
  std::vector<std::string> repeated;
  auto v = json::parse_noting_root_dups(line, repeated);
  if (!v) return std::unexpected(std::move(v.error()));
  auto usable = [&](const char* key) -> const json::Value* {
    if (!v->is_object()) return nullptr;
    if (std::find(repeated.begin(), repeated.end(), key) != repeated.end()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
  };
  if (auto k = usable("key"); k && k->is_string())
    return KeyCmd{KeyCmd::Kind::Key, k->get<std::string>(), 0, false};
  if (auto t = usable("text"); t && t->is_string())
    return KeyCmd{KeyCmd::Kind::Text, t->get<std::string>(), 0, false};
  if (auto d = usable("delay_ms"); d) {
    if (auto ms = json::decode<uint64_t>(*d)) return KeyCmd{KeyCmd::Kind::Delay, {}, *ms, false};
  }
  if (auto c = usable("commit"); c && c->is_boolean())
    return KeyCmd{KeyCmd::Kind::Commit, {}, 0, c->get<bool>()};
  return std::unexpected(std::string("data did not match any variant of untagged enum KeyCmd"));
}

std::string init_line(std::string_view endpoint_id, std::string_view node) {
  json::Value v = json::Value::object();
  v["type"] = "init";
  v["endpoint_id"] = std::string(endpoint_id);
  v["node"] = std::string(node);
  return json::dump(v, "ToBinary");
}

std::string input_line() { return R"({"type":"input"})"; }

std::string event_line(std::string_view envelope) {
  json::Value v = json::Value::object();
  v["type"] = "event";
  v["envelope"] = std::string(envelope);
  return json::dump(v, "ToBinary");
}

std::string lossy_utf8(std::string_view bytes) {
  // Each maximal prefix of a sequence that cannot be completed becomes one U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    size_t k = 1;
    if (len) {
      if (i + 1 < bytes.size() && b(i + 1) >= lo && b(i + 1) <= hi) {
        k = 2;
        while (k < len && i + k < bytes.size() && (b(i + k) & 0xC0) == 0x80) ++k;
      }
    }
    if (len && k == len) out.append(bytes.substr(i, len));
    else out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

}  // namespace translation

namespace broker {

std::chrono::milliseconds inject_commit_deadline() {
  constexpr std::chrono::milliseconds kDefault{5000};
  auto v = env::get("KOV_INJECT_COMMIT_DEADLINE_MS");
  if (!v || !text::is_utf8(*v)) return kDefault;
  auto ms = text::parse_u64(*v);
  if (!ms) return kDefault;
  // Far-future deadlines are cut to what a steady_clock time point can still hold.
  constexpr uint64_t kMax = uint64_t{1} << 40;  // ~35 years
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, kMax)));
}

}  // namespace broker

namespace {

// The longest line of the program's output that is read as a command. A longer one is
// dropped as it comes, so a program that never ends its line cannot make the broker hold
// all it prints.
constexpr size_t kMaxCommandLine = size_t{1} << 20;

// Ends when the output ends, at a read error, when nobody receives commands any more, or
// when `stopped` hangs up: the program has been stopped, and what still holds its output
// (a child it left behind) writes no commands.
void stdout_reader_loop(UniqueFd out, UniqueFd stopped, Sender<KeyCmd> commands, std::string program) {
  std::string pending;
  char buf[8192];
  bool dropping = false;  // one line per run of dropped commands, not one per command
  auto handle_line = [&](std::string_view raw) -> bool {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!text::is_utf8(raw)) return false;  // output that is not text ends the reader
    std::string_view line = text::trim(raw);
    if (line.empty()) return true;
    auto cmd = translation::decode_key_cmd(line);
    if (!cmd) {
      diag::linef("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), line);
      return true;
    }
    switch (commands.try_send(std::move(*cmd))) {
      case SendResult::Sent:
        dropping = false;
        return true;
      case SendResult::Full:
        if (!dropping) {
          diag::linef("TRANSLATION_CMDS_DROPPED:{}: {} commands waiting \u2014 dropping commands until an injection "
                      "takes them",
                      program, commands.channel()->size());
          dropping = true;
        }
        return true;
      case SendResult::Closed:
        break;
    }
    return false;
  };
  bool discarding = false;  // the rest of an overlong line is being skipped
  for (;;) {
    pollfd ready[2] = {{out.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes are searched: `pending` never holds a line feed.
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', left));
      const size_t seg = lf ? static_cast<size_t>(lf - p) : left;
      if (!discarding && pending.size() + seg > kMaxCommandLine) {
        discarding = true;
        std::string().swap(pending);
        diag::linef("TRANSLATION_BIN_BAD_LINE: line longer than {} bytes: (dropped)", kMaxCommandLine);
      }
      if (!discarding) pending.append(p, seg);
      if (!lf) break;
      if (!discarding && !handle_line(pending)) return;
      pending.clear();
      discarding = false;
      p += seg + 1;
      left -= seg + 1;
    }
  }
  if (!pending.empty() && !discarding) handle_line(pending);
}

}  // namespace

Result<std::shared_ptr<Translator>> Translator::spawn(const std::string& program, Sender<KeyCmd> commands) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return errno_fail(errno, "pipe");
  UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno_fail(errno, "pipe");
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own (its pid), so that a kill reaches what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  int rc;
  {
    // The child's environment is a copy taken under the environment's lock; the spawn's
    // search of PATH reads the process environment itself.
    auto entries = env::snapshot();
    std::vector<std::string> flat;
    flat.reserve(entries.size());
    for (auto& [k, v] : entries) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : flat) envp.push_back(e.data());
    envp.push_back(nullptr);
    rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv, envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(start_error(rc, ""));

  in_r.reset();
  out_w.reset();
  int stop_pipe[2] = {-1, -1};
  Status ready = fdio::set_nonblocking(in_w.get(), true);
  if (ready && ::pipe2(stop_pipe, O_CLOEXEC) != 0) ready = errno_fail(errno, "pipe");
  if (!ready) {
    // Without a non-blocking input a stuck program could hold a writer forever. Its group
    // goes with it, as it does whenever a program is stopped.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(ready.error());
  }
  UniqueFd stopped(stop_pipe[0]);
  std::shared_ptr<Translator> t(new Translator());
  t->pid_ = pid;
  {
    // Not shared yet, so neither lock is contended; taking them keeps the marks true.
    MutexLock in(t->stdin_mu_);
    t->stdin_ = std::move(in_w);
  }
  {
    MutexLock child(t->child_mu_);
    t->stop_signal_ = UniqueFd(stop_pipe[1]);
    t->child_live_ = true;
  }
  auto started = threads::try_spawn(
      "translation output reader",
      [out = std::move(out_r), stopped = std::move(stopped), commands = std::move(commands), program]() mutable {
        stdout_reader_loop(std::move(out), std::move(stopped), std::move(commands), program);
      });
  if (!started) return std::unexpected(std::move(started.error()));  // t stops and reaps the program
  return t;
}

Translator::~Translator() { shutdown(); }

Status Translator::send(std::string_view line, std::chrono::milliseconds bound) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  MutexLock lock(stdin_mu_);
  if (!stdin_) return {};
  if (stdin_broken_) return io_error(IoKind::Closed, "translation program input is broken");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(stdin_.get(), buf.data() + off, buf.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stdin_broken_ = true;
        return io_error(IoKind::TimedOut, "translation program is not reading its input");
      }
      pollfd p{stdin_.get(), POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (pr < 0 && errno != EINTR) {
        stdin_broken_ = true;
        return errno_fail(errno, "poll");
      }
      continue;
    }
    stdin_broken_ = true;
    return errno_fail(errno, "write");
  }
  return {};
}

void Translator::close_stdin() {
  UniqueFd old;
  MutexLock lock(stdin_mu_);
  old = std::move(stdin_);
}

void Translator::shutdown() {
  Translator* self = this;
  stop_all(std::span(&self, 1));
}

void Translator::shutdown_all(std::span<const std::shared_ptr<Translator>> translators) {
  std::vector<Translator*> all;
  all.reserve(translators.size());
  for (const auto& t : translators) all.push_back(t.get());
  stop_all(all);
}

void Translator::stop_all(std::span<Translator* const> translators) {
  for (Translator* t : translators) t->close_stdin();
  std::vector<program_end::Program> programs;
  programs.reserve(translators.size());
  for (Translator* t : translators) {
    programs.push_back(program_end::Program{
        [t] {
          MutexLock lock(t->child_mu_);
          if (t->child_live_ && !t->reap_if_ended()) return false;
          t->stop_signal_.reset();  // the reader ends, even while a child of the program holds the output
          return true;
        },
        [t] {
          MutexLock lock(t->child_mu_);
          if (t->child_live_) t->kill_and_reap();
        },
    });
  }
  // A killed program is reaped by its kill: one more look finds it ended.
  program_end::end_all(std::move(programs), std::chrono::steady_clock::now() + kExitGrace,
                       std::chrono::milliseconds{0}, kExitPoll);
}

bool Translator::reap_if_ended() {
  for (;;) {
    siginfo_t info{};
    // Looked at without reaping: until it is reaped its pid, and with it its group's id,
    // stays its own, so the group can still be ended.
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0) return false;  // running
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      kill_and_reap();  // what it started in its group ends with it
      return true;
    }
    // No longer ours to wait for (nor to kill: its pid may be reused).
    child_live_ = false;
    return true;
  }
}

void Translator::kill_and_reap() {
  // Not reaped yet, so its pid, and with it its group's id, is still its own.
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  child_live_ = false;
}

}  // namespace kov
