/*
 * Declares the StyleTTS2 engine's error type, with one Case per failure kind. Only the static
 * factories can build it, since the constructor is private. errorCase lets callers branch on the
 * kind without parsing text, and plainText gives the case with its payload.
 */
#pragma once

#include "Base/Error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vocalith {

// The StyleTTS2 engine's error.
class StyleTTS2Error : public Error {
public:
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(const std::string& name);
    static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& text);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
    static StyleTTS2Error textTooLong(int64_t tokenCount, int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& text);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got);
    static StyleTTS2Error notInitialized();

    Case errorCase() const noexcept { return case_; }
    std::string plainText() const override;
    static std::string_view caseName(Case errorCase);

private:
    StyleTTS2Error(Case errorCase, std::string description, std::string plainPayload);

    // Fixed at construction by the factory that built the error.
    Case case_;
    // The factory-built field list that plainText appends to the case name.
    std::string plainPayload_;
};

}  // namespace vocalith
