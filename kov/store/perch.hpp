// The home directory and the fixed paths below it.
//
// Everything the node keeps per machine lives below one directory, the home:
//   home/identity/           the machine's store files (roster, subnets, epoch, ...)
//   home/owlery/<name>/      one directory per instance ("info.json", ".info.lock")
//   home/owlery/<parent>/nested/<name>/   a psyche or worker of instance <parent>
//
// The path operations only compose paths: they create, open and check nothing and cache
// nothing (make_private_dirs, the one that creates, and check_home, the one that checks,
// are named for it). Every call resolves
// the home afresh through kov::env, so a change of KOV_HOME takes effect at the next call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kov/base/result.hpp"

namespace kov {

// The kind of an instance name, in declared order.
enum class InstanceKind {
  Plain,   // an ordinary instance, directly in owlery
  Psyche,  // "<base>-psyche" with a non-empty base
  Worker,  // "<base>-w<digits>" with a non-empty base (only the last "-w" counts)
};

namespace perch {

// KOV_HOME when it is set, valid UTF-8 and not empty (taken unchanged, a relative value
// stays relative); otherwise default_home_dir().
std::filesystem::path home_dir();

// "kov-core" in $XDG_DATA_HOME when that is set, valid UTF-8 and not empty, else in
// $HOME/.local/share ($HOME used unchanged: an empty value gives a relative path). With
// neither usable the home cannot be resolved: the program stops with a diagnostic line.
std::filesystem::path default_home_dir();

std::filesystem::path identity_dir();  // home/"identity"
std::filesystem::path epoch_path();    // home/"identity"/"epoch"
std::filesystem::path roster_path();   // home/"identity"/"roster.json"
std::filesystem::path subnet_path();   // home/"identity"/"subnet.json"
std::filesystem::path owlery_dir();    // home/"owlery"

// True when the last "-w" of the name starts after index 0 and is followed by one or
// more ASCII digits and nothing else.
bool is_worker_name(std::string_view name);

// Worker first, then Psyche (ends in "-psyche" and is longer than 7 bytes), else Plain.
// Names are taken byte for byte: no trimming, no case folding.
InstanceKind instance_kind(std::string_view name);

// The name of the instance a psyche or worker belongs to: the name without its final
// "-psyche", or the part before its last "-w". None for Plain (and for a Worker kind
// given with a name that is not a worker name).
std::optional<std::string> parent_instance_name(std::string_view name, InstanceKind kind);

// True when the name can name an instance directory: one path component that is not
// empty, ".", "..", holds no '/', '\\' or NUL and has no drive prefix ("C:").
bool is_valid_instance_name(std::string_view name);

// The instance's directory below `owlery`: owlery/name for a Plain name (an explicit
// parent is ignored), else owlery/parent/"nested"/name with the explicit parent when
// given, the derived one otherwise. None when the name, or the parent that would be used,
// is not a valid instance name (so "..-psyche", whose parent is "..", names no
// directory): callers treat such a name as naming no instance.
std::optional<std::filesystem::path> instance_dir_in(const std::filesystem::path& owlery,
                                                     std::string_view name,
                                                     std::optional<std::string_view> parent = std::nullopt);

// instance_dir_in(owlery_dir(), ...).
std::optional<std::filesystem::path> instance_dir(std::string_view name,
                                                  std::optional<std::string_view> parent = std::nullopt);

// Creates `dir` and every missing directory above it, each one it creates with mode 0700
// exactly, whatever the process's umask: a home's directories are its owner's alone, as
// its files are (another local user who could write one could swap "identity" and plant
// a roster). Directories that exist already, the home's own parents above all, are left
// as they are; a name that exists already (one that another creator makes at the same
// moment, a dangling link) counts as existing, and what then uses it says what is wrong.
// The error names the level that failed (ENOTDIR when a file stands where a directory
// must).
Status make_private_dirs(const std::filesystem::path& dir);

// The files a home holds at fixed names, relative to the home: those of the identity
// directory ("epoch", "roster.json", "subnet.json", and the "peer-addrs.json",
// "attachment.json" and "machine-id" that their own modules name below identity_dir()).
// Each is replaced through a temporary file beside it (atomic::temp_path_for), which is
// the deepest name the layout makes. The owlery's instance directories are named by
// their instances, and a name that does not fit fails where it is used.
std::filesystem::path deepest_file(const std::filesystem::path& home);

// Whether `home` can be used as a home, before anything is read from it or made in it
// (it checks, creating nothing): an existing directory that this process may search, or
// a name that does not exist yet and that make_private_dirs can make, which needs its
// nearest existing directory above it to be one this process may search and write; and
// in either case a name short enough that deepest_file(home) fits a path (PATH_MAX with
// its terminating NUL). Anything else fails with one error naming `home` (errno_error of
// the cause): "<home>: Not a directory" (a file at the home or above it), "<home>: Too
// many levels of symbolic links" (a loop of links at the home or above it), "<home>:
// Permission denied" (a directory above it, or the home itself, that may not be
// searched, or a missing home that may not be made), "<home>: No such file or directory"
// (a link at the home, or above a missing one, that leads nowhere: make_private_dirs
// makes nothing through it), "<home>: File name too long" (its files would not fit a
// path: every one of them would fail to open), and for an empty name, which names no
// file, '"": No such file or directory'. Otherwise every store would load as empty from
// the home, saying so for each file, and what the node binds on the home would fail last
// (or, with a home whose journal fits and whose identity files do not, not at all).
Status check_home(const std::filesystem::path& home);

}  // namespace perch
}  // namespace kov
