/*
 * Splits text into host and port by checks on the characters alone, with no name lookup; the host
 * it returns is valid only while the caller's text lives.
 */
#include "kov/base/hostport.hpp"

namespace kov::hostport {

std::optional<HostPort> split(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // "[]" passes here, becomes empty and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address must be bracketed
  }
  if (host.empty() || port.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so p stays below 655360 and cannot wrap, however long the port is.
    if (p > 65535) return std::nullopt;
  }
  return HostPort{host, static_cast<uint16_t>(p)};
}

}  // namespace kov::hostport
