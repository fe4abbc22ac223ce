// The pseudo-console surface: one program running on a POSIX pseudo-terminal.
//
// A Surface owns the pty master and the program started on its slave side. The program is
// a session leader whose controlling terminal is the pty (the slave is opened as its fd 0,
// then duplicated to 1 and 2); it starts with default signal dispositions, an empty signal
// mask and no descriptors but 0-2. Each part of the surface has a mutex of its own so that
// no operation waits for an unrelated one: a kill never waits for a running wait.
//
// Dropping the last share of a Surface closes the console: the output stream handed out by
// take_reader() ends, and a program still running is killed and reaped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kov/base/fd.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"

namespace kov {

struct SurfaceSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;

  friend bool operator==(const SurfaceSize&, const SurfaceSize&) = default;
};

// The error of every surface operation.
class SurfaceError {
 public:
  enum class Kind { Open, Spawn, Io, ReaderTaken };

  static SurfaceError open(std::string text) { return {Kind::Open, std::move(text)}; }
  static SurfaceError spawn(std::string text) { return {Kind::Spawn, std::move(text)}; }
  static SurfaceError io(IoError err) { return {Kind::Io, std::move(err.text)}; }
  static SurfaceError reader_taken() { return {Kind::ReaderTaken, {}}; }

  Kind kind() const { return kind_; }
  // "failed to open a pty: {}", "failed to spawn a child under the pty: {}",
  // "surface i/o failed: {}", "the surface reader was already taken".
  std::string message() const;

 private:
  SurfaceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using SurfaceResult = std::expected<T, SurfaceError>;

struct ExitStatus {
  // The exit status, or 128 + the signal that ended the program.
  uint32_t code = 0;
};

// The console's input byte stream, shared by the input writer and the output reader (which
// answers cursor queries on it). Holding a Locked keeps other writers out, so that what is
// written under one lock never interleaves with another writer's bytes. A Locked may be
// moved to another thread, which then goes on writing and releases it: a chunk begun
// without waiting can be finished by a thread that may wait.
//
// Answers (answer()) are the console's own replies to its program. They never wait: not
// for a writer holding the input, not for room. They go out ahead of every chunk begun after
// them and never inside one, each byte once; what cannot go out at once waits here and is
// sent by the next holder before its first byte, by a holder when it lets go, or by the
// output reader (ConsoleOutput::read) as soon as the input is free and has room.
class ConsoleInput {
 public:
  // Takes the descriptor and makes it non-blocking; writes that may wait poll for room.
  // ended, when given, is the read end of a pipe whose hang-up means the console's program
  // has ended: from then on a write stops waiting for room that only a process left
  // behind could make, and fails.
  explicit ConsoleInput(UniqueFd fd, UniqueFd ended = {});

  // The most answer bytes kept waiting; a program that floods queries while never reading
  // its input loses the answers beyond this.
  static constexpr size_t kMaxWaitingAnswers = 64 * 1024;

  class Locked {
   public:
    Locked(Locked&& o) noexcept : in_(std::exchange(o.in_, nullptr)), began_(o.began_) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked();
    // Writes every byte (there is nothing to flush after: writes reach the pty directly),
    // after the answers waiting when the first of them goes out.
    Status write_all(std::span<const uint8_t> bytes);
    // Writes what the console takes now, without waiting (on a non-blocking descriptor):
    // the count of these bytes written, possibly 0, or the error. Waiting answers go first;
    // while some are left, none of these bytes is written.
    Result<size_t> write_some(std::span<const uint8_t> bytes);

   private:
    friend class ConsoleInput;
    explicit Locked(ConsoleInput& in) : in_(&in) {}
    ConsoleInput* in_;
    bool began_ = false;  // some of the holder's bytes went out: no answer may come between
  };
  // Waits until no one else holds the input.
  Locked lock();
  // The input when no one else holds it, without waiting.
  std::optional<Locked> try_lock();

  // Queues the bytes as one answer and writes what it can without waiting.
  void answer(std::span<const uint8_t> bytes);

  // Where the waiting answers stand after writing what can go out now.
  enum class Answers { None, Held, NeedRoom };
  Answers flush_answers();
  int fd() const { return fd_.get(); }

 private:
  void release();
  // Writes waiting answers without waiting for room; true when none is left.
  bool write_answers_locked() KOV_REQUIRES(mu_);
  Mutex mu_;
  CondVar free_;
  bool held_ KOV_GUARDED_BY(mu_) = false;
  std::vector<uint8_t> answers_ KOV_GUARDED_BY(mu_);
  UniqueFd fd_;
  UniqueFd ended_;
};

// The console's output byte stream: handed out once, read by one thread.
class ConsoleOutput {
 public:
  // stream: the descriptor to read (made non-blocking here). closed: the read end of a
  // pipe whose write end the console holds; its hang-up means the console was closed.
  ConsoleOutput(UniqueFd stream, UniqueFd closed);

  // Waits for output and reads up to buf.size() bytes. Returns the count, 0 at the end of
  // the stream (the program side is gone, or the console was closed), or -1 with errno
  // set (EINTR included, for the caller to retry). While `answers` has answers waiting,
  // the wait also writes them as soon as that input is free and has room. When nothing
  // can be read at once, before_wait (if given) is called before waiting.
  ssize_t read(std::span<uint8_t> buf, ConsoleInput* answers = nullptr,
               const std::function<void()>& before_wait = {});

 private:
  UniqueFd stream_;
  UniqueFd closed_;
};

// What to start: the program is run as given (no PATH search here), with exactly these
// arguments (argv[0] is the program), in cwd, with exactly this environment.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;  // empty: the broker's own working directory
  std::vector<std::string> env;  // "NAME=value" entries
};

class Surface {
 public:
  // Opens a pty of the given size and starts the command on it.
  static SurfaceResult<std::shared_ptr<Surface>> open(const Command& command, SurfaceSize size);

  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // Writes all bytes to the console's input.
  SurfaceResult<void> write_input(std::span<const uint8_t> bytes);
  SurfaceResult<void> resize(SurfaceSize size);
  // The output stream, once; every later call fails with ReaderTaken.
  SurfaceResult<std::unique_ptr<ConsoleOutput>> take_reader();
  std::shared_ptr<ConsoleInput> writer() const { return input_; }
  // Sends SIGKILL unless the program has been reaped already, so a kill never reaches a
  // reused pid. Always succeeds.
  void kill();
  // Sends `sig` to the program's process group (the program leads it, as the leader of
  // its session): the program and whatever it started there. Nothing once the program
  // has been reaped, for the same reason.
  void signal_group(int sig);
  // Whether the program has ended (reaped, or waiting to be), without waiting.
  bool has_ended();
  // Blocks until the program has ended; later calls return the same status at once.
  SurfaceResult<ExitStatus> wait();
  std::optional<uint32_t> pid() const { return static_cast<uint32_t>(pid_); }

 private:
  Surface() = default;

  pid_t pid_ = -1;
  std::shared_ptr<ConsoleInput> input_;

  Mutex master_mu_;
  UniqueFd master_ KOV_GUARDED_BY(master_mu_);

  // Guards the reaping of pid_ against kill(): the pid is released only under this lock.
  Mutex killer_mu_;
  bool reaped_ KOV_GUARDED_BY(killer_mu_) = false;

  Mutex child_mu_;
  std::optional<ExitStatus> status_ KOV_GUARDED_BY(child_mu_);
  // The write end of the pipe whose hang-up tells the input that the program has ended;
  // closed by wait() once it has reaped the program.
  UniqueFd ended_signal_ KOV_GUARDED_BY(child_mu_);

  Mutex reader_mu_;
  std::unique_ptr<ConsoleOutput> reader_ KOV_GUARDED_BY(reader_mu_);
  // The write end of the pipe whose hang-up ends the output stream.
  UniqueFd closed_signal_;
};

}  // namespace kov

namespace kov::pty {

inline SurfaceSize pty_size(uint16_t rows, uint16_t cols) { return {rows, cols, 0, 0}; }

// Starts a session's program: resolves it (winprog), appends the leading arguments and
// args, picks the working directory (cwd when it is a directory, else HOME of the
// program's environment when that is one, else the broker's own), builds the environment
// (the broker's, env on top, TERM=xterm-256color when absent) and opens the surface.
// A name or value that cannot be passed to a program (a NUL byte, '=' or nothing in an
// environment name) fails with SurfaceError::Spawn.
SurfaceResult<std::shared_ptr<Surface>> spawn_surface(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      SurfaceSize size,
                                                      const std::optional<std::string>& cwd,
                                                      const std::map<std::string, std::string>& env);

}  // namespace kov::pty
