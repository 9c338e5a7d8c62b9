/*
 * Builds VadError descriptions and case names. Only modelProcessingFailed carries a caller's
 * message, which appears in both its description and its plainText; the other two cases have fixed
 * text.
 */
#include "Vocalith/VAD/VadError.hpp"

namespace vocalith {

namespace {

std::string describe(VadError::Case errorCase, const std::string& message) {
    switch (errorCase) {
    case VadError::Case::modelProcessingFailed: return "Model processing failed: " + message;
    case VadError::Case::notInitialized: return "VAD system not initialized";
    case VadError::Case::modelLoadingFailed: return "Failed to load VAD model";
    }
    // Reached only for a value outside the enumerators, which gives an empty description.
    return {};
}

}  // namespace

VadError::VadError(Case errorCase, std::string message)
    : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(std::string message) {
    return VadError(Case::modelProcessingFailed, std::move(message));
}

std::string_view VadError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::modelProcessingFailed: return "modelProcessingFailed";
    case Case::notInitialized: return "notInitialized";
    case Case::modelLoadingFailed: return "modelLoadingFailed";
    }
    return {};
}

std::string VadError::plainText() const {
    if (case_ == Case::modelProcessingFailed) return caseWithString(caseName(case_), message_);
    // The other cases give only the case name, for example "notInitialized".
    return std::string(caseName(case_));
}

}  // namespace vocalith
