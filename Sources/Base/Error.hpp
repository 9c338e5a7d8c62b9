#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vocalith {

// Base of every error enumeration of the library. `what()` is the human-readable description;
// `plainText()` is the case name with its payload, e.g. processingFailed("disk full"), which is
// what the engine reports for errors it does not describe itself.
class Error : public std::exception {
public:
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }
    virtual std::string plainText() const = 0;

    // `name("payload")`, the payload quoted and escaped as a string literal.
    static std::string caseWithString(std::string_view name, std::string_view payload);
    // `name(payload)`, the payload written as it stands (numbers, nested cases).
    static std::string caseWithValue(std::string_view name, std::string_view payload);
    // A string literal: quotes around, backslash, quote and control characters escaped.
    static std::string quoted(std::string_view text);
    // The plain textual form of any failure: an Error's plainText(), else what().
    static std::string plainTextOf(const std::exception& error);

protected:
    explicit Error(std::string description) : description_(std::move(description)) {}

private:
    std::string description_;
};

}  // namespace vocalith
