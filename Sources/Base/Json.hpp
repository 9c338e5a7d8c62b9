#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vocalith {

// JSON objects keep their keys sorted (nlohmann's default object), which every event and
// serialised record of the system relies on.
using Json = nlohmann::json;

// A 32-bit float as a JSON number that prints in its shortest 32-bit form (0.95, not
// 0.949999988079071). Non-finite values stay non-finite; `dumpJson` refuses them.
Json jsonFloat(float value);

// A 64-bit double as a JSON number (shortest 64-bit form is nlohmann's own output).
inline Json jsonDouble(double value) { return Json(value); }

// One-line text of a JSON value. Throws std::invalid_argument when the value holds a
// non-finite number, which JSON cannot express.
std::string dumpJson(const Json& value);

// True when the value or anything inside it is a non-finite number.
bool containsNonFinite(const Json& value);

}  // namespace vocalith
