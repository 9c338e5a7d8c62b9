/*
 * Builds the text carried by each offline diarization error. The constructor hands the base Error
 * a description that starts with a prefix for the case, and keeps the case and the raw payload.
 * plainText() later renders the case name together with that payload, and noSpeechDetected is the
 * one case that renders its name alone.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace vocalith {

namespace {

// Gives each case its own sentence. noSpeechDetected ignores the message, so its text is always
// the same.
std::string describe(OfflineDiarizationError::Case errorCase, const std::string& message) {
    using C = OfflineDiarizationError::Case;
    switch (errorCase) {
    case C::modelNotLoaded: return "Model not loaded: " + message;
    case C::invalidConfiguration: return "Invalid configuration: " + message;
    case C::invalidBatchSize: return "Invalid batch size: " + message;
    case C::processingFailed: return "Processing failed: " + message;
    case C::exportFailed: return "Failed to export data: " + message;
    case C::noSpeechDetected: return "No speech detected in audio";
    }
    // Reached only when errorCase holds none of the listed enumerators; the description is then
    // empty.
    return {};
}

}  // namespace

OfflineDiarizationError::OfflineDiarizationError(Case errorCase, std::string message)
    : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

std::string_view OfflineDiarizationError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::modelNotLoaded: return "modelNotLoaded";
    case Case::invalidConfiguration: return "invalidConfiguration";
    case Case::invalidBatchSize: return "invalidBatchSize";
    case Case::processingFailed: return "processingFailed";
    case Case::exportFailed: return "exportFailed";
    case Case::noSpeechDetected: return "noSpeechDetected";
    }
    // As in describe, a value outside the enumerators gives an empty name.
    return {};
}

std::string OfflineDiarizationError::plainText() const {
    const std::string_view name = caseName(case_);
    // noSpeechDetected has no payload, so only its name is returned. Every other case passes its
    // name and payload to caseWithString.
    return case_ == Case::noSpeechDetected ? std::string(name) : caseWithString(name, message_);
}

}  // namespace vocalith
