#pragma once

#include "Base/Error.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace vocalith {

// The error of every recognizer. Case names appear verbatim in the engine's error events.
class ASRError : public Error {
public:
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    // The underlying error is kept as its description.
    static ASRError streamingConversionFailed(const std::exception& underlying);
    static ASRError fileAccessFailed(const std::filesystem::path& file, const std::exception& underlying);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    // Audio whose stated size disagrees with its data; `reason` says how, for a person.
    static ASRError invalidAudioData(std::string reason);
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Case errorCase() const { return case_; }
    // The message of processingFailed / unsupportedPlatform, the underlying description of the
    // two wrapping cases, the reason of invalidAudioData when given; empty otherwise.
    const std::string& message() const { return message_; }
    const std::filesystem::path& file() const { return file_; }

    std::string plainText() const override;
    static const char* caseName(Case c);

private:
    ASRError(Case c, std::string description, std::string message = {}, std::filesystem::path file = {});

    Case case_;
    std::string message_;
    std::filesystem::path file_;
};

}  // namespace vocalith
