/*
 * Declares the error shared by the synthesis engines: a case plus free text. Because the
 * constructor is private, values are created only through one factory per case. The base Error
 * receives the message built by describe, while errorCase and text keep the parts for callers that
 * match on them.
 */
#pragma once

#include "Base/Error.hpp"

#include <string>
#include <string_view>

namespace vocalith {

// The error the synthesis engines share.
class TTSError : public Error {
public:
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string text) { return {Case::downloadFailed, std::move(text)}; }
    static TTSError corruptedModel(std::string text) { return {Case::corruptedModel, std::move(text)}; }
    static TTSError modelNotFound(std::string text) { return {Case::modelNotFound, std::move(text)}; }
    static TTSError processingFailed(std::string text) { return {Case::processingFailed, std::move(text)}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    std::string plainText() const override;
    static std::string_view caseName(Case errorCase);
    // The description of a case carrying `text`, which PocketTTS's own error shares.
    static std::string describe(Case errorCase, const std::string& text);

private:
    TTSError(Case errorCase, std::string text);

    // Both are set once in the constructor and never changed afterwards.
    Case case_;
    std::string text_;
};

}  // namespace vocalith
