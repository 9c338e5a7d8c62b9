/*
 * Declares the single error type of the Kokoro engine: a Case tag chosen by one static factory per
 * failure, with the description held by the base Error and two payload strings kept beside it.
 * Instances come only from the factories because the constructor is private. Only predictionFailed
 * fills in underlying.
 */
#pragma once

#include "Base/Error.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace vocalith {

// The Kokoro engine's error, also raised by the Mandarin text front end.
class KokoroAneError : public Error {
public:
    // Each enumerator has one factory of the same name and one entry in caseName, so a new case
    // needs both.
    enum class Case {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    static KokoroAneError modelNotLoaded(std::string name);
    static KokoroAneError downloadFailed(std::string message);
    static KokoroAneError vocabMissing(const std::filesystem::path& url);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& url, std::string message);
    static KokoroAneError voicePackMissing(const std::filesystem::path& url);
    static KokoroAneError invalidVoicePack(std::string message);
    // Reported as the number of characters in the phoneme sequence.
    static KokoroAneError phonemeSequenceTooLong(int64_t count);
    static KokoroAneError inputProcessingFailed(std::string message);
    // have is the produced frame count and cap the limit it exceeded; both only appear in the
    // texts.
    static KokoroAneError acousticFramesExceedCap(int64_t have, int64_t cap);
    // `underlying` is the stage model's error, whose description ends the text.
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError audioConversionFailed(std::string message);

    Case errorCase() const noexcept { return case_; }
    // The text payload: name, message, path, stage; empty for the counting cases.
    const std::string& payload() const noexcept { return payload_; }
    // Null for every case except predictionFailed.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    std::string plainText() const override;
    static std::string_view caseName(Case errorCase);

private:
    // Private, so the factories are the only way to build one and the case always matches its
    // payloads.
    KokoroAneError(Case errorCase, std::string description, std::string payload, std::string plainPayload);

    Case case_;
    std::string payload_;
    // The quoted fields that plainText shows; unlike payload_, this is set for every case, the
    // counting ones included.
    std::string plainPayload_;
    std::exception_ptr underlying_;
};

}  // namespace vocalith
