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
//   page-faults the memory back in. Pieces below 64 MiB come from the heap, and a heap
//   gives its free top back only once it exceeds 16 MiB, keeping 16 MiB of it.
// - At most four heaps (M_ARENA_MAX 4). glibc would give threads up to eight arenas a
//   core, and an arena other than the main one gives nothing back but what exceeds the
//   trim threshold at its top: the memory a burst of connection threads took stayed spread
//   over dozens of arenas after the burst. One heap for all makes threads that allocate
//   at once queue on its lock (a viewer writer falling behind is evicted); four bound what
//   stays after a burst to about four trim thresholds.
// - What the heaps keep beyond that goes back once the process is idle: a thread
//   ("kov-trim") looks at the process's CPU time once a second and, after a second with
//   under 1% of a core that follows work, calls malloc_trim(0). A busy process is never
//   trimmed; an idle one once, until it works again. No signal is delivered to that thread.
//   When the system refuses the thread (a task limit reached, no memory for its stack),
//   the process ends at once with status 1 after one line on standard error: "could not
//   start the kov-trim thread: {the system's reason}".
void init();

// Raises the soft limit on open descriptors to the hard limit, for a process that hosts
// several nodes for as long as it lives (the scenario driver keeps every node it built:
// sockets, journals and pipes), which would otherwise meet the usual soft limit of 1024
// long before the hard one. Nothing of ours uses select(), so a large descriptor number is
// harmless. The programs a process starts (a session's, a translation program) inherit
// the raised limit, which some of them would pay for, so init() leaves it to the
// processes that need it. A refused raise leaves the limit as it was.
void raise_open_file_limit();

}  // namespace kov::process
