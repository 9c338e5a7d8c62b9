/*
 * Declares the single error type of the offline pipeline, with one Case for each kind of failure.
 * The constructor is private, so errors are built only through the static factories. Each error
 * carries a payload string, which the source file turns into the base Error's description and into
 * plainText().
 */
#pragma once

#include "Base/Error.hpp"

#include <string>
#include <string_view>

namespace vocalith {

// Failures of the offline diarization pipeline.
class OfflineDiarizationError : public Error {
public:
    // Each enumerator needs an arm in both switches of the source file, describe and caseName.
    // Without one, its description and name come out empty.
    enum class Case { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

    static OfflineDiarizationError modelNotLoaded(std::string message) { return {Case::modelNotLoaded, std::move(message)}; }
    static OfflineDiarizationError invalidConfiguration(std::string message) { return {Case::invalidConfiguration, std::move(message)}; }
    static OfflineDiarizationError invalidBatchSize(std::string message) { return {Case::invalidBatchSize, std::move(message)}; }
    static OfflineDiarizationError processingFailed(std::string message) { return {Case::processingFailed, std::move(message)}; }
    static OfflineDiarizationError exportFailed(std::string message) { return {Case::exportFailed, std::move(message)}; }
    // The payload stays empty here, so the description and plainText() both ignore it.
    static OfflineDiarizationError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The payload; empty for noSpeechDetected.
    const std::string& message() const noexcept { return message_; }
    std::string plainText() const override;
    static std::string_view caseName(Case errorCase);

private:
    OfflineDiarizationError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace vocalith
