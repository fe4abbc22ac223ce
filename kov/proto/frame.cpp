/*
 * Judges a peer's hello and words the refusal: the check yields either nothing or one of two
 * rejection variants, which can then be rendered as a sentence or with their field names.
 */
#include "kov/proto/frame.hpp"

#include <fmt/format.h>

namespace kov {

// Any value other than Broker reads as "Brain", so a third role would need its own branch.
std::string_view role_display(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

std::string HelloRejection::message() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&value))
    return fmt::format("peer protocol version {} below minimum supported {}", v->peer, v->min_supported);
  // With two alternatives, a failed get_if leaves just UnexpectedRole; a third alternative would
  // make std::get throw here.
  const auto& r = std::get<UnexpectedRole>(value);
  return fmt::format("expected peer role {}, got {}", role_display(r.expected), role_display(r.got));
}

std::string HelloRejection::debug() const {
  // Doubled braces are fmt's escape for one literal brace.
  if (const auto* v = std::get_if<IncompatibleVersion>(&value))
    return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", v->peer, v->min_supported);
  const auto& r = std::get<UnexpectedRole>(value);
  return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", role_display(r.expected),
                     role_display(r.got));
}

std::expected<void, HelloRejection> Hello::check(Role expected) const {
  if (protocol_version < kProtocolVersion)
    return std::unexpected(HelloRejection(HelloRejection::IncompatibleVersion{protocol_version, kProtocolVersion}));
  if (role != expected) return std::unexpected(HelloRejection(HelloRejection::UnexpectedRole{expected, role}));
  return {};
}

}  // namespace kov
