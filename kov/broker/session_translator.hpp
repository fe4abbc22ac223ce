// A session's translation program: its start, the inject thread that runs one endpoint
// input at a time through it, and its faults. The link it hands back (TranslatorLink) and
// the gate that holds raw input during an injection stand with the input queue
// (session_input.hpp).
#pragma once

#include <memory>
#include <string>

#include "kov/broker/session_input.hpp"

namespace kov::broker {

// Starts the session's translation program and its link; nothing when it does not start,
// or when its inject thread ("inject") cannot be started, which stops the program again
// (the session then takes raw input for good).
std::shared_ptr<TranslatorLink> start_translator(const std::string& endpoint, const std::shared_ptr<InputQueue>& queue,
                                                 const std::string& program);

}  // namespace kov::broker
