#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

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

// Strict reads of a required member: a missing member or one of another JSON type throws
// nlohmann's error (a boolean is no number, a fraction no integer).
double requireNumber(const Json& object, const char* key);
int64_t requireInteger(const Json& object, const char* key);
// An array member whose elements are all numbers.
const Json& requireNumberArray(const Json& object, const char* key);
template <typename T>
std::vector<T> requireNumbers(const Json& object, const char* key) {
    const Json& list = requireNumberArray(object, key);
    std::vector<T> values;
    values.reserve(list.size());
    for (const Json& element : list) values.push_back(element.get<T>());
    return values;
}

}  // namespace vocalith
