// The per-user runtime directory and the check that a directory is this user's alone.
//
// Local sockets and the machine-local address book live under one directory per user:
// "$XDG_RUNTIME_DIR/kov-core" when XDG_RUNTIME_DIR is set to an absolute path, else
// "/tmp/kov-core-<euid>". Everything under it is trusted only because no other user can
// reach it, so every level is checked before use: a directory (a symbolic link to one is
// refused), owned by the effective uid, with no permission bits for group or others.
// Callers word the refusal themselves; this module only says what is wrong.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace kov::userdir {

// The per-user runtime directory, trailing '/' of XDG_RUNTIME_DIR dropped. Not created.
std::string runtime_dir();

// Why a directory cannot be used.
struct Fault {
  enum class Kind {
    StatFailed,    // lstat failed with `err` (ENOENT when missing and not to be created)
    CreateFailed,  // mkdir (or the chmod of the new directory) failed with `err`
    NotDirectory,  // not a directory, or a link
    ForeignOwner,  // owned by `owner`, not the effective uid
    OpenToOthers,  // `mode` grants group or others some access
  };
  Kind kind;
  int err = 0;
  uid_t owner = 0;
  mode_t mode = 0;  // the permission bits, 07777
};

// Checks `dir`; with `create`, a missing directory is created with mode 0700 exactly,
// whatever the umask (fdio::make_private_dir), first (one made at the same time by
// someone else is checked like any other). A directory that exists is never changed.
std::expected<void, Fault> ensure_private(const std::string& dir, bool create);

}  // namespace kov::userdir
