// The reader and writer behind json::parse and json::dump for the texts and values met on
// every frame, built to move long strings (base64 payloads of tens of kilobytes) at memory
// speed: a string is scanned sixteen bytes at a time for the only bytes that need a look
// ('"', '\\', a control byte, a non-ASCII byte) and copied in one piece between them.
//
// Both produce exactly what nlohmann-json produces (same Value, same number kinds, same
// text byte for byte); they give up, returning false, wherever nlohmann would fail or a
// guard would refuse, so that the callers can let nlohmann describe the error in its own
// words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kov/base/json.hpp"

namespace kov::json::fast {

// Reads exactly one JSON value surrounded by optional white space into `out`. False for
// every text nlohmann refuses, for nesting deeper than kMaxDepth and for a key repeated
// where `dups` refuses it. When `repeated` is given, the keys repeated in the root object
// are appended to it, once per repetition. The NUL and byte-order-mark guards are the
// caller's.
bool parse(std::string_view text, Dups dups, std::vector<std::string>* repeated, Value& out);

// Appends the compact form (indent < 0) or the form indented by `indent` spaces per level.
// False (with `out` holding partial output) for a string that is not UTF-8 and for kinds
// of value the records never hold (binary, discarded).
bool dump(const Value& v, int indent, std::string& out);

// nlohmann's own reading (behind the same guards) and strict writing, which the public
// functions fall back on; tests hold the fast ones against these.
Decoded<Value> nlohmann_parse(std::string_view text, Dups dups, std::vector<std::string>* repeated);
Decoded<std::string> nlohmann_dump(const Value& v, int indent);

}  // namespace kov::json::fast
