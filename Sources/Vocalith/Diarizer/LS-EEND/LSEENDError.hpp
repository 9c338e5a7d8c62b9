#pragma once

#include "Base/Error.hpp"

#include <string>

namespace vocalith {

// Failures of the LS-EEND diarizer, its model and its feature front end; the message is the
// whole description.
class LSEENDError : public Error {
public:
    enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string message) { return {Case::initializationFailed, std::move(message)}; }
    static LSEENDError inferenceFailed(std::string message) { return {Case::inferenceFailed, std::move(message)}; }
    static LSEENDError invalidInputSize(std::string message) { return {Case::invalidInputSize, std::move(message)}; }
    static LSEENDError notInitialized() { return {Case::notInitialized, {}}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return description(); }
    std::string plainText() const override;

private:
    LSEENDError(Case errorCase, std::string message) : Error(std::move(message)), case_(errorCase) {}
    Case case_;
};

}  // namespace vocalith
