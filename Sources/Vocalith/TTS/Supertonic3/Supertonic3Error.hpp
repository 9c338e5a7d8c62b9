/*
 * Declares the Supertonic3 engine's error type. It pairs a Case with a full description for the
 * Error base and a payload of raw values for plainText(). The constructor is private, so every
 * instance comes from one of the static factories, one per case. errorCase() lets callers branch
 * on the kind of failure without parsing text, and caseName() gives each case's fixed spelling.
 */
#pragma once

#include "Base/Error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The Supertonic3 engine's error. Errors of the platform below (files, JSON, the model runtime)
// travel inside it as text.
class Supertonic3Error : public Error {
public:
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(const std::string& name);
    static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
    static Supertonic3Error downloadFailed(const std::string& text);
    static Supertonic3Error unsupportedLanguage(const std::string& code);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, const std::vector<int64_t>& expected,
                                                    const std::vector<int64_t>& got);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& text);
    static Supertonic3Error configLoadFailed(const std::string& text);
    static Supertonic3Error textTooLong(int64_t charCount, int64_t maxLength);
    static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    // "[1, 50, 256]": an integer list as the messages write it.
    static std::string listText(const std::vector<int64_t>& values);

    Case errorCase() const noexcept { return case_; }
    std::string plainText() const override;
    static std::string_view caseName(Case errorCase);

private:
    // Being private keeps each case's description and payload in the shapes its factory builds.
    Supertonic3Error(Case errorCase, std::string description, std::string plainPayload);

    Case case_;
    // Empty for notInitialized and emptyText; plainText() then returns the bare case name.
    std::string plainPayload_;
};

}  // namespace vocalith
