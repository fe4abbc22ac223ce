// The failure of a pair-join as the node's network host returns it to the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kov {

// Why a pair-join failed. Cases in this order, each with the text it displays:
//   NoSeedHolder(text)     "no seed-holder found: {}"
//   WrongCode              "pairing confirmation failed (wrong code?)"
//   Busy(optional secs)    "rate-limited — retry in {}s" / "responder busy with another ceremony"
//   UnknownSubnet(subnet)  "responder holds no subnet '{}'"
//   ClockSkew              "TOTP step rejected — check this machine's clock"
//   Other(text)            the text alone
class PairJoinError {
 public:
  enum class Case { NoSeedHolder, WrongCode, Busy, UnknownSubnet, ClockSkew, Other };

  static PairJoinError no_seed_holder(std::string text) { return {Case::NoSeedHolder, std::move(text), {}}; }
  static PairJoinError wrong_code() { return {Case::WrongCode, {}, {}}; }
  static PairJoinError busy(std::optional<uint64_t> retry_after_secs) { return {Case::Busy, {}, retry_after_secs}; }
  static PairJoinError unknown_subnet(std::string subnet) { return {Case::UnknownSubnet, std::move(subnet), {}}; }
  static PairJoinError clock_skew() { return {Case::ClockSkew, {}, {}}; }
  static PairJoinError other(std::string text) { return {Case::Other, std::move(text), {}}; }

  Case kind() const { return case_; }
  // The seconds of Busy, when the responder named them.
  std::optional<uint64_t> retry_after_secs() const { return secs_; }
  // The displayed text.
  std::string message() const;

  friend bool operator==(const PairJoinError&, const PairJoinError&) = default;

 private:
  PairJoinError(Case c, std::string text, std::optional<uint64_t> secs)
      : case_(c), text_(std::move(text)), secs_(secs) {}
  Case case_;
  std::string text_;  // NoSeedHolder's text, UnknownSubnet's subnet, Other's text
  std::optional<uint64_t> secs_;
};

}  // namespace kov
