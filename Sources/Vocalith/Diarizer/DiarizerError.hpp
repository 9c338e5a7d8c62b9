/*
 * Declares the diarizer error type. Construction goes only through the static factories, because
 * the constructor is private. Each factory fixes a Case. Only processingFailed takes a message,
 * which both the base-class text and plainText then include. Callers can branch on errorCase() and
 * read caseName() as a stable identifier.
 */
#pragma once

#include "Base/Error.hpp"

#include <string>
#include <string_view>

namespace vocalith {

// Failures of speaker diarization, also raised by the aligned buffer pool that the
// diarizers share.
class DiarizerError : public Error {
public:
    // The order and names here must match both switches in the source file, or a case falls
    // through to an empty text.
    enum class Case {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message);
    static DiarizerError notInitialized() { return DiarizerError(Case::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Case::invalidAudioData); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

    Case errorCase() const noexcept { return case_; }
    // The payload of `processingFailed`; empty for every other case.
    const std::string& message() const noexcept { return message_; }

    std::string plainText() const override;

    static std::string_view caseName(Case errorCase);

private:
    // Private so that a non-empty message can only come from processingFailed.
    explicit DiarizerError(Case errorCase, std::string message = {});

    // Set once at construction; no member changes it.
    Case case_;
    std::string message_;
};

}  // namespace vocalith
