// Atomic replacement of a whole file.
//
// The bytes go to a temporary file beside the target, named after the target's file name
// with ".tmp" appended, created with mode 0600 (or truncated and set to 0600 when left
// by an earlier failed write), written in full and fsynced; it then replaces the target
// by rename(2). A temporary file found with more than one link (a hard link to a file
// outside the home, or to the target) is never written: its name is unlinked, leaving
// the file and its other names as they were, and a fresh file is made in its place. A
// reader of the target sees the old or the new contents, never a mixture, even when the
// writer is killed at any moment. The replaced file keeps mode 0600.
//
// Overlapping writes of one target share the temporary name, and take turns on it: in
// this process on a mutex per temporary file, and across processes on an exclusive flock
// of the temporary file itself, taken before the file is truncated and held until the
// rename is done. The wait for the flock is bounded (kLockWait): a holder that never lets
// go (a process stopped in the middle of a save) fails the write with TimedOut "lock
// <temp>: another process holds it; gave up waiting", and nothing is written. A writer whose locked file is no longer the one at the temporary name
// (the writer before it renamed it into place, or removed it) opens the name afresh. So
// an overlapping write never puts a mixture in place, and a write that succeeds renamed
// exactly its own bytes over the target (a later write may of course replace them).
// Callers that read, change and write a file still serialize that whole sequence
// themselves (the instance-info file does so with its lock file).
// Nothing here creates directories: the caller creates the target's directory first.
//
// write_atomic is the store files' replacement. A caller whose files keep a temporary
// name or a rename rule of their own (the membership registry's) replaces them through
// `replace` with a `Replacement` that names both; everything else is the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kov/base/result.hpp"

namespace kov::atomic {

// How long a store write waits for another process's lock on a store file (the
// temporary file here, the instance-info lock file). An honest holder keeps it for one
// write of a few KiB and its fsync: milliseconds, or some hundreds of them on a disk
// under load, so three seconds is ample. It stays well below the bounds of the callers
// that save while a peer waits (10 s for a network operation, 60 s for a pairing
// ceremony), even for an update that meets two such locks in a row.
inline constexpr std::chrono::milliseconds kLockWait{3'000};

// When a failed operation runs again: at most `max_attempts` runs in all (at least one),
// another one only after an error that `worth_retry` accepts, and after the n-th failure
// (counting from 1) a pause of `delay(n)`.
struct RetryRule {
  uint32_t max_attempts = 1;
  bool (*worth_retry)(const IoError& e) = nullptr;
  std::chrono::milliseconds (*delay)(uint32_t attempt) = nullptr;
};

// How `replace` replaces a target: through the temporary file `temp` (the caller's name
// for it, in the target's directory so that the rename stays within one file system),
// renamed over the target under `rename_retry`; after a rename that finally fails, the
// temporary file is removed (best effort) when `remove_temp_on_failure` is set, else it
// stays.
struct Replacement {
  std::filesystem::path temp;
  RetryRule rename_retry;
  bool remove_temp_on_failure = true;
};

// The store files' rename rule: 10 attempts, transient errors only (is_transient), pauses
// of retry_delay(n): about 90 ms in all.
RetryRule store_retry_rule();

// Replaces `target` with exactly `bytes` through `how.temp` (a link in its place fails
// with "<temp> is a symbolic link", ELOOP, and is never followed): written in full (mode
// 0600), fsynced, renamed over the target under `how.rename_retry`, and the directory
// synced. Fails with the error of the failing step: a lock on the temporary file that
// another process holds for kLockWait fails with TimedOut (see above), and so does a
// temporary file replaced under the writer again and again ("lock <temp>: replaced by
// other writers 64 times in a row; gave up"), both before anything is written; a failed
// write of the temporary file returns at once, naming it ("write <temp>: No space left
// on device"; the temporary file may remain; the next write truncates it); a rename that finally fails returns its error, the temporary
// file removed or left as `how` says. The target is unchanged on every failure.
Status replace(const std::filesystem::path& target, std::string_view bytes, const Replacement& how);

// Replaces `target` with exactly `bytes` (no terminator added). Fails with the error of
// the failing step: a lock held elsewhere fails with TimedOut as for `replace`; a failed
// write of the temporary file returns at once (the temporary file may remain; the next
// write truncates it); a rename that finally fails removes the temporary file (best
// effort) and returns the rename's error. The target is unchanged on every failure.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The body of write_atomic, same contract: replace through temp_path_for(target) under
// store_retry_rule(), removing the temporary file after a failed rename.
Status write_atomic_inner(const std::filesystem::path& target, std::string_view bytes);

// The temporary file's path: the target's final component + ".tmp" in the same
// directory; "epoch.tmp" when the target has no final component or it is not UTF-8.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// retry_io(10, rename from onto to): at most 10 attempts, about 90 ms of pauses in all.
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs `op` until it succeeds, fails with an error that is not transient, or has run
// `max_attempts` times (at least once); pauses retry_delay(n) after the n-th failure.
Status retry_io(uint32_t max_attempts, const std::function<Status()>& op);

// Runs `op` under `rule` (see RetryRule); the result of its last run.
Status retry_io(const RetryRule& rule, const std::function<Status()>& op);

// True for the errors worth another attempt: an OS error EACCES, EPERM or EBUSY (what
// a file briefly held by another process gives), or, for an error without an OS code,
// the kind PermissionDenied.
bool is_transient(const IoError& e);

// min(2 * attempt, 50) milliseconds, computed without overflow.
std::chrono::milliseconds retry_delay(uint32_t attempt);

}  // namespace kov::atomic
