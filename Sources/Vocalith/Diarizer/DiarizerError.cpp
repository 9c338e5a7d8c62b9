/*
 * Builds the texts of diarization errors. describe gives the message passed to the Error base,
 * caseName a stable identifier for each case, and plainText joins the two. Only processingFailed
 * carries its caller's message into either text.
 */
#include "Vocalith/Diarizer/DiarizerError.hpp"

namespace vocalith {

namespace {

std::string describe(DiarizerError::Case errorCase, const std::string& message) {
    using C = DiarizerError::Case;
    switch (errorCase) {
    case C::processingFailed: return "Processing failed: " + message;
    // The fixed texts ignore message, which is empty for these cases anyway.
    case C::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case C::modelDownloadFailed: return "Failed to download required models.";
    case C::modelCompilationFailed: return "Failed to compile CoreML models.";
    case C::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case C::invalidAudioData: return "Invalid audio data provided.";
    case C::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case C::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only for a value outside the enumerated cases.
    return {};
}

}  // namespace

DiarizerError::DiarizerError(Case errorCase, std::string message)
    : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

DiarizerError DiarizerError::processingFailed(std::string message) {
    return DiarizerError(Case::processingFailed, std::move(message));
}

std::string_view DiarizerError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::processingFailed: return "processingFailed";
    case Case::notInitialized: return "notInitialized";
    case Case::modelDownloadFailed: return "modelDownloadFailed";
    case Case::modelCompilationFailed: return "modelCompilationFailed";
    case Case::embeddingExtractionFailed: return "embeddingExtractionFailed";
    case Case::invalidAudioData: return "invalidAudioData";
    case Case::memoryAllocationFailed: return "memoryAllocationFailed";
    case Case::invalidArrayBounds: return "invalidArrayBounds";
    }
    return {};
}

std::string DiarizerError::plainText() const {
    // Only processingFailed adds its payload, through caseWithString.
    if (case_ == Case::processingFailed) return caseWithString(caseName(case_), message_);
    return std::string(caseName(case_));
}

}  // namespace vocalith
