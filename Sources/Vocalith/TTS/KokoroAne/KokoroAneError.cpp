/*
 * Builds each KokoroAneError case with three texts: the readable description handed to Error, a
 * raw payload returned by payload(), and a plain payload of quoted fields that plainText joins
 * with the case name. predictionFailed also keeps the stage's exception and folds its description
 * into both the description and the plain payload. caseName supplies each case's identifier for
 * plainText.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

namespace vocalith {

namespace {

// Rethrows only to read a description: a std::exception gives what(), anything else a fixed text.
std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

KokoroAneError::KokoroAneError(Case errorCase, std::string description, std::string payload, std::string plainPayload)
    : Error(std::move(description)), case_(errorCase), payload_(std::move(payload)), plainPayload_(std::move(plainPayload)) {}

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    // The name is the payload as given, and it appears quoted in the plain payload.
    return {Case::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first.", name, quoted(name)};
}

KokoroAneError KokoroAneError::downloadFailed(std::string message) {
    return {Case::downloadFailed, "KokoroAne download failed: " + message, message, quoted(message)};
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
    return {Case::vocabMissing, "KokoroAne vocab.json not found at " + url.string() + ".", url.string(), quoted(url.string())};
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url, std::string message) {
    // Only the path becomes payload(); the parse message appears just in the description and the
    // plain payload.
    return {Case::vocabParseFailed, "KokoroAne vocab.json at " + url.string() + " is malformed: " + message, url.string(),
            quoted(url.string()) + ", " + quoted(message)};
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
    return {Case::voicePackMissing, "KokoroAne voice pack not found at " + url.string() + ".", url.string(), quoted(url.string())};
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string message) {
    return {Case::invalidVoicePack, "KokoroAne voice pack is invalid: " + message, message, quoted(message)};
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(int64_t count) {
    // A counting case: payload() stays empty and the count goes only into the plain payload. The
    // 510 in the text is written out here, not read from KokoroAneConstants::maxPhonemeLength.
    return {Case::phonemeSequenceTooLong, "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max 510).", {},
            std::to_string(count)};
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
    return {Case::inputProcessingFailed, "KokoroAne input processing failed: " + message, message, quoted(message)};
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(int64_t have, int64_t cap) {
    // Both numbers go into the plain payload as "have: N, cap: M", and payload() is empty.
    return {Case::acousticFramesExceedCap,
            "KokoroAne PostAlbert produced T_a=" + std::to_string(have) + " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input.",
            {}, "have: " + std::to_string(have) + ", cap: " + std::to_string(cap)};
}

KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    // The cause is read once and used in both texts. underlying_ is set after construction because
    // the constructor takes no exception.
    const std::string cause = descriptionOf(underlying);
    KokoroAneError error(Case::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + cause, stage,
                         "stage: " + quoted(stage) + ", underlying: " + quoted(cause));
    error.underlying_ = std::move(underlying);
    return error;
}

KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    return {Case::unexpectedOutputShape,
            "KokoroAne stage '" + stage + "' returned unexpected shape (expected " + expected + ", got " + got + ").", stage,
            "stage: " + quoted(stage) + ", expected: " + quoted(expected) + ", got: " + quoted(got)};
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
    return {Case::audioConversionFailed, "KokoroAne audio conversion failed: " + message, message, quoted(message)};
}

std::string_view KokoroAneError::caseName(Case errorCase) {
    // Each enumerator has its own name here; the empty string after the switch is reached only for
    // a value outside the enumerators.
    switch (errorCase) {
    case Case::modelNotLoaded: return "modelNotLoaded";
    case Case::downloadFailed: return "downloadFailed";
    case Case::vocabMissing: return "vocabMissing";
    case Case::vocabParseFailed: return "vocabParseFailed";
    case Case::voicePackMissing: return "voicePackMissing";
    case Case::invalidVoicePack: return "invalidVoicePack";
    case Case::phonemeSequenceTooLong: return "phonemeSequenceTooLong";
    case Case::inputProcessingFailed: return "inputProcessingFailed";
    case Case::acousticFramesExceedCap: return "acousticFramesExceedCap";
    case Case::predictionFailed: return "predictionFailed";
    case Case::unexpectedOutputShape: return "unexpectedOutputShape";
    case Case::audioConversionFailed: return "audioConversionFailed";
    }
    return "";
}

// plainText shows the plain payload, not payload().
std::string KokoroAneError::plainText() const { return caseWithValue(caseName(case_), plainPayload_); }

}  // namespace vocalith
