/*
 * Wraps one TTSError case and its message as a thrown Error. The constructor is private, so the
 * four static factories are the only way to build one. The base Error receives TTSError's
 * description of the case and message, while plainText pairs the case's name with the raw message.
 */
#pragma once

#include "Base/Error.hpp"
#include "Vocalith/TTS/TTSError.hpp"

#include <string>

namespace vocalith {

// The PocketTTS engine's error; every case carries one sentence, described as the synthesis
// error describes its cases.
class PocketTTSError : public Error {
public:
    using Case = TTSError::Case;

    static PocketTTSError downloadFailed(std::string message) { return {Case::downloadFailed, std::move(message)}; }
    static PocketTTSError corruptedModel(std::string message) { return {Case::corruptedModel, std::move(message)}; }
    static PocketTTSError modelNotFound(std::string message) { return {Case::modelNotFound, std::move(message)}; }
    static PocketTTSError processingFailed(std::string message) { return {Case::processingFailed, std::move(message)}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    std::string plainText() const override { return caseWithString(TTSError::caseName(case_), message_); }

private:
    PocketTTSError(Case errorCase, std::string message)
        : Error(TTSError::describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

}  // namespace vocalith
