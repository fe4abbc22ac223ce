/*
 * Builds the one line of text shown for a pair-join failure, filling in the stored text, or the
 * retry seconds when Busy has them.
 */
#include "kov/netapi/joinerror.hpp"

#include <fmt/format.h>

namespace kov {

std::string PairJoinError::message() const {
  switch (case_) {
    case Case::NoSeedHolder: return fmt::format("no seed-holder found: {}", text_);
    case Case::WrongCode: return "pairing confirmation failed (wrong code?)";
    case Case::Busy:
      if (secs_) return fmt::format("rate-limited — retry in {}s", *secs_);
      return "responder busy with another ceremony";
    case Case::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", text_);
    case Case::ClockSkew: return "TOTP step rejected — check this machine's clock";
    case Case::Other: return text_;
  }
  // Reached only if case_ holds none of the enumerators, since each case above returns.
  return text_;
}

}  // namespace kov
