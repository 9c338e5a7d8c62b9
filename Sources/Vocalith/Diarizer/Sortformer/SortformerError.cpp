/*
 * Builds SortformerError text. describe prefixes the caller's message with a label for the case,
 * except the two cases with fixed wording; caseName gives each case's identifier, and plainText
 * joins that identifier with the stored message.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"

namespace vocalith {

namespace {

// The message is ignored for notInitialized and invalidAudioData.
std::string describe(SortformerError::Case errorCase, const std::string& message) {
    using C = SortformerError::Case;
    switch (errorCase) {
    case C::modelLoadFailed: return "Failed to load Sortformer model: " + message;
    case C::preprocessorFailed: return "Preprocessor failed: " + message;
    case C::inferenceFailed: return "Inference failed: " + message;
    case C::invalidState: return "Invalid state: " + message;
    case C::configurationError: return "Configuration error: " + message;
    case C::insufficientChunkLength: return "Insufficient chunk length: " + message;
    case C::insufficientPredsLength: return "Insufficient preds length: " + message;
    case C::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case C::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only for a value outside the listed cases.
    return {};
}

}  // namespace

SortformerError::SortformerError(Case errorCase, std::string message)
    : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string_view SortformerError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::modelLoadFailed: return "modelLoadFailed";
    case Case::preprocessorFailed: return "preprocessorFailed";
    case Case::inferenceFailed: return "inferenceFailed";
    case Case::invalidState: return "invalidState";
    case Case::configurationError: return "configurationError";
    case Case::insufficientChunkLength: return "insufficientChunkLength";
    case Case::insufficientPredsLength: return "insufficientPredsLength";
    case Case::notInitialized: return "notInitialized";
    case Case::invalidAudioData: return "invalidAudioData";
    }
    return {};
}

std::string SortformerError::plainText() const {
    // The two cases whose text ignores the message report just the case name.
    if (case_ == Case::notInitialized || case_ == Case::invalidAudioData) return std::string(caseName(case_));
    return caseWithString(caseName(case_), message_);
}

}  // namespace vocalith
