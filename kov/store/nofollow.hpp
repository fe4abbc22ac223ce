// Opening a home file whose place must not hold a symbolic link.
//
// The store never writes through a link: a file it creates or appends to is opened with
// O_NOFOLLOW, and a link in its place fails the open. Nor does it write through a file
// with more than one link (a hard link): a temporary file is made afresh, and a file
// that must be kept is refused (open_single_link). The system's word for that failure,
// "Too many levels of symbolic links", reads as a loop of links; the error is said here
// in words instead.
#pragma once

#include <filesystem>

#include "kov/base/fd.hpp"
#include "kov/base/result.hpp"

namespace kov::nofollow {

// fdio::open_regular(path, flags | O_NOFOLLOW, mode). When a symbolic link stands at
// `path` itself the error reads "<path> is a symbolic link" (os code ELOOP, so callers
// that tell a link by its code go on doing so); every other error, a loop of links in a
// directory above included, is the open's own.
Result<UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

// open(path, flags, mode), and then refused with linked_error(path) when the file opened
// has more than one link: what is written to it would reach each of its other names too
// (a hard link planted in the home that leads to a file outside it above all). For a
// file whose bytes must be kept, which cannot simply be made afresh.
Result<UniqueFd> open_single_link(const std::filesystem::path& path, int flags, unsigned mode = 0);

// The error said for a file at `path` that has other links: "<path> has more than one
// link", os code EMLINK.
IoError linked_error(const std::filesystem::path& path);

// True when `path` itself is a symbolic link (not followed).
bool is_link(const std::filesystem::path& path);

// The error said for a link at `path`: "<path> is a symbolic link", os code ELOOP.
IoError link_error(const std::filesystem::path& path);

}  // namespace kov::nofollow
