/*
 * Builds the textual forms of library errors: a case name with a parenthesised payload, optionally
 * quoted as a string literal, and a plain text for any std::exception.
 */
#include "Base/Error.hpp"

namespace vocalith {

// Reserves room for the two quotes only, since escapes grow the string further; for example a"b
// becomes "a\"b". Only quote, backslash, newline, carriage return and tab are escaped; every other
// byte is copied as it is.
std::string Error::quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string Error::caseWithString(std::string_view name, std::string_view payload) {
    return caseWithValue(name, quoted(payload));
}

std::string Error::caseWithValue(std::string_view name, std::string_view payload) {
    std::string out(name);
    out.push_back('(');
    out.append(payload);
    out.push_back(')');
    return out;
}

// The dynamic_cast picks out Error subclasses so their own plainText() is used.
std::string Error::plainTextOf(const std::exception& error) {
    if (const auto* known = dynamic_cast<const Error*>(&error)) return known->plainText();
    return error.what();
}

}  // namespace vocalith
