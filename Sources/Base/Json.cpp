/*
 * Turns floats into JSON numbers that print in their short form, refuses non-finite numbers when
 * writing, and reads required numeric members with strict type checks. dumpJson runs
 * containsNonFinite over the whole value before dumping. The require functions all go through
 * typedMember, so a missing or mistyped member throws a nlohmann error that names the key.
 */
#include "Base/Json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vocalith {

Json jsonFloat(float value) {
    if (!std::isfinite(value)) {
        return Json(static_cast<double>(value));
    }
    // The shortest text that reads back as this float, read as a double: nlohmann prints
    // a double in its shortest form, which is then that same text.
    char buffer[32];
    // to_chars with no precision gives the shortest text that reads back as this float, and the
    // last byte is kept for the terminator. For example, 0.95f yields "0.95", which strtod reads
    // as the double 0.95 rather than 0.949999988079071.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *result.ptr = '\0';
    return Json(std::strtod(buffer, nullptr));
}

bool containsNonFinite(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_float:
        return !std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
        for (const auto& item : value) {
            if (containsNonFinite(item)) return true;
        }
        return false;
    default:
        return false;
    }
}

std::string dumpJson(const Json& value) {
    if (containsNonFinite(value)) {
        throw std::invalid_argument("JSON cannot encode a non-finite number");
    }
    // Compact output (indent −1); invalid UTF-8 in strings is replaced instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// object.at throws out_of_range for a missing key; a member failing `test` throws type_error 302,
// naming the key and its actual type.
const Json& typedMember(const Json& object, const char* key, bool (Json::*test)() const noexcept, const char* what) {
    const Json& member = object.at(key);
    if (!(member.*test)())
        throw Json::type_error::create(302, std::string("member \"") + key + "\" must be " + what + ", not " + member.type_name(), &member);
    return member;
}

}  // namespace

double requireNumber(const Json& object, const char* key) {
    return typedMember(object, key, &Json::is_number, "a number").get<double>();
}

int64_t requireInteger(const Json& object, const char* key) {
    return typedMember(object, key, &Json::is_number_integer, "an integer").get<int64_t>();
}

const Json& requireNumberArray(const Json& object, const char* key) {
    const Json& list = typedMember(object, key, &Json::is_array, "an array");
    for (const Json& element : list)
        if (!element.is_number()) throw Json::type_error::create(302, std::string("member \"") + key + "\" must hold numbers", &element);
    return list;
}

}  // namespace vocalith
