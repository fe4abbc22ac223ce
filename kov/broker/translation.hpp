// The translation program: an external child that turns endpoint events into keystrokes.
//
// The broker writes JSON lines to the program's standard input ("init", "input", "event")
// and reads key, text, delay and commit commands back from its standard output. This
// module holds the program protocol, the key-name table and the running program
// (`Translator`); the session-side wiring (inject thread, gate, "endpoint-input") stands
// with the sessions.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kov/base/channel.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/json.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"

namespace kov {

// One command line from the program.
struct KeyCmd {
  enum class Kind { Key, Text, Delay, Commit };
  Kind kind = Kind::Commit;
  std::string text;       // the key name (Key) or the text (Text)
  uint64_t delay_ms = 0;  // Delay
  bool commit = false;    // Commit: carried, never looked at

  friend bool operator==(const KeyCmd&, const KeyCmd&) = default;
};

namespace translation {

// The most commands of the program that wait for the inject thread. Commands only count
// while an injection runs (those waiting when one begins are stale and discarded), and an
// injection's answer is a handful of keys and texts, so a program that writes more than
// this while nobody takes them is flooding: what does not fit is dropped.
inline constexpr size_t kMaxWaitingCommands = 1024;
// The most bytes those commands hold together (command_bytes). A command's line is at
// most 1 MiB, so at least four such commands always fit; an answer of keys and short
// texts never comes near this. What does not fit is dropped like a command past the count.
inline constexpr size_t kMaxWaitingCommandBytes = size_t{4} << 20;

// The bytes one waiting command holds: the command and its text.
size_t command_bytes(const KeyCmd& cmd);

// The bytes a key name stands for, or nothing (nothing is then queued). The name is
// trimmed; named keys and the "ctrl+"/"c-" prefixes match case-insensitively; any other
// single character stands for its own UTF-8 bytes, case kept.
std::optional<std::string> key_bytes(std::string_view name);

// The control byte of what follows "ctrl+" or "c-" (already lower-cased), or nothing.
std::optional<uint8_t> ctrl_byte(std::string_view rest);

// Decodes one trimmed line. The variants are tried in the order key, text, delay_ms,
// commit; a variant fails when its key is missing, has the wrong type or is repeated.
// Failure text: "data did not match any variant of untagged enum KeyCmd" (or the JSON
// reader's text when the line is not JSON).
json::Decoded<KeyCmd> decode_key_cmd(std::string_view line);

// The lines to the program, compact JSON without the line feed.
std::string init_line(std::string_view endpoint_id, std::string_view node);
std::string input_line();
std::string event_line(std::string_view envelope);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace translation

namespace broker {

// KOV_INJECT_COMMIT_DEADLINE_MS as unsigned decimal milliseconds (a leading '+' allowed,
// no spaces, 0 allowed); unset or unreadable: 5 s. Read afresh at every call.
std::chrono::milliseconds inject_commit_deadline();

}  // namespace broker

// One running translation program. Shared by the session's link and its inject thread;
// when the last reference goes, the program is stopped (shutdown()).
class Translator {
 public:
  // Starts `program` (looked up on PATH when it has no '/') with no arguments, in the
  // broker's working directory and environment, standard input and output on pipes,
  // standard error shared. Every line it prints that decodes as a command is sent into
  // `commands` by a reader thread of its own, which ends at the end of the output, at a
  // read error (output that is not UTF-8 included), when nobody receives any more, or
  // once shutdown() has stopped the program (a child of it may still hold the output).
  // Undecodable lines are reported as "TRANSLATION_BIN_BAD_LINE: {error}: {line}"; a line
  // longer than 1 MiB is dropped unread, reported once as "TRANSLATION_BIN_BAD_LINE: line
  // longer than 1048576 bytes: (dropped)". A
  // command that finds a bounded `commands` full is dropped; the first drop after a
  // command got through is reported as "TRANSLATION_CMDS_DROPPED:{program}: {waiting}
  // commands waiting — dropping commands until an injection takes them". Fails when the
  // program cannot be started, or when the reader thread ("translation output reader")
  // cannot, which stops the program again; a start the system refuses for want of
  // resources is ResourceExhausted (start_error).
  static Result<std::shared_ptr<Translator>> spawn(const std::string& program, Sender<KeyCmd> commands);

  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Writes the line and a line feed as one whole line. Succeeds without writing once the
  // input has been closed. A write that cannot complete within `bound` (the program has
  // stopped reading) fails, and so does every later one: a half-written line must never
  // be followed by another.
  Status send(std::string_view line, std::chrono::milliseconds bound);

  // Closes the program's standard input (it sees its end).
  void close_stdin();

  // How long a program whose input was closed has to end before it is killed, and how
  // often it is looked at meanwhile.
  static constexpr std::chrono::milliseconds kExitGrace{500};
  static constexpr std::chrono::milliseconds kExitPoll{20};

  // Closes the input, polls the program for exit every kExitPoll for up to kExitGrace,
  // then kills it; always reaps it, and returns once it is reaped. Safe to call more than
  // once and from several threads. However the program ends (by the end of its input, by
  // itself before, or killed), its process group ends with it (the program leads one of
  // its own): the group is killed before the program is reaped, while its id is still the
  // program's, so that what it started there does not hold its output, or the broker's
  // standard error, open after it.
  void shutdown();
  // shutdown() of every program at once: every input closed first, then one grace for
  // all, so that stopping many takes no longer than stopping one.
  static void shutdown_all(std::span<const std::shared_ptr<Translator>> translators);

  pid_t pid() const { return pid_; }

 private:
  Translator() = default;

  pid_t pid_ = -1;
  Mutex stdin_mu_;
  UniqueFd stdin_ KOV_GUARDED_BY(stdin_mu_);
  bool stdin_broken_ KOV_GUARDED_BY(stdin_mu_) = false;
  // shutdown() of each of `translators`: every input closed, then one grace for all.
  static void stop_all(std::span<Translator* const> translators);
  // When the program has ended: kills its process group and reaps it (or finds it no
  // longer ours to wait for). Whether it is gone.
  bool reap_if_ended() KOV_REQUIRES(child_mu_);
  // Kills the program's process group and reaps the program.
  void kill_and_reap() KOV_REQUIRES(child_mu_);

  Mutex child_mu_;
  bool child_live_ KOV_GUARDED_BY(child_mu_) = false;
  UniqueFd stop_signal_ KOV_GUARDED_BY(child_mu_);  // closed by shutdown(); its hang-up ends the reader
};

}  // namespace kov
