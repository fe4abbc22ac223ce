// Process-wide set-up for the system's executables (the scenario driver, node helpers,
// benchmarks). Call once at the top of main, before any thread starts.
#pragma once

namespace kov::process {

// - SIGPIPE ignored: a write to a socket or pipe whose reader is gone must be an error
//   return (EPIPE), never the death of the process. Children reset it to the default.
// - SIGXFSZ ignored: a write past the file size limit (RLIMIT_FSIZE) must fail with EFBIG
//   like any failed write (the run or update that made it fails, a torn journal record
//   is fenced), never kill the process and every session it hosts. Children reset it to
//   the default.
// - The allocator keeps freed memory instead of returning it to the kernel at once:
//   frames, stream chunks and terminal output are tens of KiB each and are allocated and
//   freed continuously; with glibc's default trim and mmap thresholds every such cycle
//   page-faults the memory back in, which cost 8x on a 64 KiB record round trip here.
// - One heap for every thread (M_ARENA_MAX 1). glibc would give threads arenas of their
//   own, whose free tops go back neither at the trim threshold (above what a thread
//   arena's heap can hold) nor through malloc_trim: the memory a burst of connection
//   threads took would stay spread over dozens of arenas after the burst.
// - What the heap keeps goes back once the process is idle: a thread ("kov-trim") looks
//   at the process's CPU time once a second and, after a second with under 1% of a core
//   that follows work, calls malloc_trim(0). A busy process is never trimmed; an idle one
//   once, until it works again. No signal is delivered to that thread.
void init();

}  // namespace kov::process
