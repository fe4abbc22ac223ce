// The local protocol's envelope and the hello handshake's types.
//
// Every frame between a broker and its clients carries one Envelope: a kind name, a JSON
// payload and a protocol version. The first frame of every connection is a "hello" whose
// payload is a Hello; the broker tests it with Hello::check and answers nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "kov/base/json.hpp"

namespace kov {

// The version every envelope and hello built here carries; the lowest a broker accepts.
inline constexpr uint32_t kProtocolVersion = 1;

struct Envelope {
  uint32_t protocol_version = kProtocolVersion;
  std::string kind;
  json::Value payload;  // null for a command without arguments

  Envelope() = default;
  // Envelope::new: copies the kind, takes the payload, protocol_version 1.
  Envelope(std::string_view kind, json::Value payload)
      : kind(kind), payload(std::move(payload)) {}

  friend bool operator==(const Envelope&, const Envelope&) = default;

  // Written as {"protocol_version","kind","payload"} in that order. Read from that object
  // (payload optional, other keys ignored) or from the array [version, kind(, payload)].
  static constexpr std::string_view json_name = "Envelope";
  static constexpr auto json_fields() {
    return std::tuple{json::req("protocol_version", &Envelope::protocol_version),
                      json::req("kind", &Envelope::kind),
                      json::opt("payload", &Envelope::payload)};
  }
};

// The two ends of the local protocol. JSON "broker"/"brain"; display "Broker"/"Brain".
enum class Role { Broker, Brain };

std::string_view role_display(Role r);

}  // namespace kov

template <>
struct kov::json::EnumNames<kov::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::string_view, 2> names{"broker", "brain"};
};

namespace kov {

// Why a hello was refused.
struct HelloRejection {
  struct IncompatibleVersion {
    uint32_t peer = 0;
    uint32_t min_supported = kProtocolVersion;
    friend bool operator==(const IncompatibleVersion&, const IncompatibleVersion&) = default;
  };
  struct UnexpectedRole {
    Role expected = Role::Brain;
    Role got = Role::Brain;
    friend bool operator==(const UnexpectedRole&, const UnexpectedRole&) = default;
  };
  std::variant<IncompatibleVersion, UnexpectedRole> value;

  HelloRejection(IncompatibleVersion v) : value(v) {}
  HelloRejection(UnexpectedRole v) : value(v) {}
  friend bool operator==(const HelloRejection&, const HelloRejection&) = default;

  // "peer protocol version {} below minimum supported {}" / "expected peer role {}, got {}"
  std::string message() const;
  // Names the variant and both fields: IncompatibleVersion { peer: 0, min_supported: 1 }
  std::string debug() const;
};

// The refusal under the name the frame module gives it beside Role and Hello.
using FrameError = HelloRejection;

// The payload of the first frame of a connection.
struct Hello {
  uint32_t protocol_version = kProtocolVersion;
  Role role = Role::Brain;

  Hello() = default;
  // Hello::new: version 1 and the given role.
  explicit Hello(Role role) : role(role) {}

  friend bool operator==(const Hello&, const Hello&) = default;

  static constexpr std::string_view wire_kind = "hello";
  static constexpr std::string_view json_name = "Hello";
  static constexpr auto json_fields() {
    return std::tuple{json::req("protocol_version", &Hello::protocol_version),
                      json::req("role", &Hello::role)};
  }

  // Hello::check: nothing when acceptable for a peer expected in `expected`. The version
  // is tested first (0 is below the minimum; there is no upper bound), then the role.
  std::expected<void, HelloRejection> check(Role expected) const;
};

}  // namespace kov
