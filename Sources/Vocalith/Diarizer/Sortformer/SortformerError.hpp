/*
 * Error type for the Sortformer diarizer. Each value is one of nine cases and can only be made
 * through the static factories, because the constructor is private. The first seven factories
 * attach a caller's message; notInitialized and invalidAudioData carry none.
 */
#pragma once

#include "Base/Error.hpp"

#include <string>
#include <string_view>

namespace vocalith {

// Failures of the Sortformer diarizer, its model and its state updater.
class SortformerError : public Error {
public:
    // Callers branch on these through errorCase(). The two length cases are raised by the state
    // updater when the chunk embeddings or the model predictions are too short for a step.
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string message) { return {Case::modelLoadFailed, std::move(message)}; }
    static SortformerError preprocessorFailed(std::string message) { return {Case::preprocessorFailed, std::move(message)}; }
    static SortformerError inferenceFailed(std::string message) { return {Case::inferenceFailed, std::move(message)}; }
    static SortformerError invalidState(std::string message) { return {Case::invalidState, std::move(message)}; }
    static SortformerError configurationError(std::string message) { return {Case::configurationError, std::move(message)}; }
    static SortformerError insufficientChunkLength(std::string message) {
        return {Case::insufficientChunkLength, std::move(message)};
    }
    static SortformerError insufficientPredsLength(std::string message) {
        return {Case::insufficientPredsLength, std::move(message)};
    }
    static SortformerError notInitialized() { return {Case::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Case::invalidAudioData, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The payload of the cases that carry one; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    std::string plainText() const override;
    static std::string_view caseName(Case errorCase);

private:
    // Private so that every instance comes from a factory that pairs the case with its payload.
    SortformerError(Case errorCase, std::string message);
    Case case_;
    std::string message_;
};

}  // namespace vocalith
