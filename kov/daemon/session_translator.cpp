// The translation program is not started for sessions yet: every session takes raw input.
#include "kov/daemon/session_input.hpp"

namespace kov::broker {

std::shared_ptr<TranslatorLink> start_translator(const std::string&, const std::shared_ptr<InputQueue>&,
                                                 const std::string&) {
  return nullptr;
}

}  // namespace kov::broker
