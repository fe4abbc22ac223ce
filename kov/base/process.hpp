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
void init();

}  // namespace kov::process
