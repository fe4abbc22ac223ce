// The machine id: an identifier of the physical machine that stays the same when the
// node key changes. Only a digest is ever published: the SHA-256 hex of
// "kov-machine-id:" followed by the trimmed raw machine text, never the raw text.
//
// The raw text is the installation's id ("/etc/machine-id", then
// "/var/lib/dbus/machine-id"); failing both, the "machine-id" file of the identity
// directory, created on first need with 64 random hex digits (no newline). Nothing is
// cached: every call looks again.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kov::machineid {

// hash_machine_id of machine_guid(), else of load_or_create_machine_id(); none when
// neither gives a text.
std::optional<std::string> machine_id();

// The installation's id, trimmed; none when no source gives a non-empty text.
std::optional<std::string> machine_guid();

// The trimmed text of perch::identity_dir()/"machine-id" when it reads, as a regular file
// or through a link to one, as UTF-8 that is not empty or only white space; the file (or
// link) is then left as it is. Anything else in that place (no file, one that is empty,
// only white space, not UTF-8 or unreadable, a link that leads to no such file, a FIFO, a
// socket) is replaced with the hex of a fresh public key (the key pair is dropped at
// once; a link is replaced, never written through) and that text returned, so the next
// call gives it again. None when the new file cannot be written, and for a directory in
// that place, which is left alone. Calls in one process take turns: two that find no id
// at once give the same new one.
std::optional<std::string> load_or_create_machine_id();

// sha256_hex("kov-machine-id:" + trim(raw)): 64 lower-case hex digits.
std::string hash_machine_id(std::string_view raw);

// The same with the installation-id files given (tests).
std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> sources);
std::optional<std::string> machine_id_from(std::span<const std::filesystem::path> sources);

}  // namespace kov::machineid
