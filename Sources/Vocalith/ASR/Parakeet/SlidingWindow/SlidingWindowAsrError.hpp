/*
 * Declares the error of the sliding-window recognizer as a closed set of cases. Each error is
 * built only through its static factory, because the constructor is private. The error keeps its
 * case for callers to switch on and a payload text that plainText appends to the case name.
 */
#pragma once

#include "Vocalith/Shared/AudioSource.hpp"
#include "Base/Error.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace vocalith {

// The error of the sliding-window recognizer and its session. Wrapped errors are kept as their
// description and their plain text.
class SlidingWindowAsrError : public Error {
public:
    // The enumerator order is the index into plainText's name table, so reordering or inserting
    // here must be mirrored there.
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(const std::exception& underlying);
    static SlidingWindowAsrError audioConversionFailed(const std::exception& underlying);
    static SlidingWindowAsrError modelProcessingFailed(const std::exception& underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Case errorCase() const { return case_; }
    std::string plainText() const override;

    // "microphone" or "system".
    static std::string_view caseName(AudioSource source);

private:
    // Private, so every instance comes from a factory and carries a description and payload that
    // match its case.
    SlidingWindowAsrError(Case c, std::string description, std::string payloadText);

    Case case_;
    // Empty for cases that carry no data, in which case plainText prints only the case name.
    std::string payloadText_;
};

}  // namespace vocalith
