// "host:port" texts: a transport address of an endpoint address ("127.0.0.1:4433",
// "[::1]:4433") and the time server of the pairing clock ("time.example:123") are both
// written this way, and read by this one rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kov::hostport {

struct HostPort {
  std::string_view host;  // a view into the text split; an IPv6 address without its brackets
  uint16_t port = 0;
};

// Splits `text` at its last colon. The host is a name or an IPv4 address as written, or an
// IPv6 address in brackets, which it loses; it is never empty, holds no NUL byte (the
// address and name readers beneath take C strings, which would end at it and read a
// shorter host than the text names), and outside brackets it has no colon (so an
// unbracketed IPv6 address is refused). The port is decimal digits only, at most 65535
// (leading zeros allowed). Anything else gives none.
std::optional<HostPort> split(std::string_view text);

}  // namespace kov::hostport
