/*
 * Builds each StyleTTS2Error case through a named factory. Each factory pairs a readable
 * description, passed to the Error base, with a plain payload listing its fields through quoted.
 * plainText joins the case name with that payload through caseWithValue, except for
 * notInitialized, whose text is the bare case name.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace vocalith {

// Private, so every instance comes from one of the factories below with a description and payload
// that match its case.
StyleTTS2Error::StyleTTS2Error(Case errorCase, std::string description, std::string plainPayload)
    : Error(std::move(description)), case_(errorCase), plainPayload_(std::move(plainPayload)) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "StyleTTS2 model file not found: " + name, quoted(name)};
}

StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& name, const std::string& underlying) {
    // The payload quotes both the model name and the underlying message, so each one stays
    // separable in the plain text.
    return {Case::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")",
            quoted(name) + ", underlying: " + quoted(underlying)};
}

StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "StyleTTS2 download failed: " + text, quoted(text)};
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& text) {
    return {Case::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + text, quoted(text)};
}

StyleTTS2Error StyleTTS2Error::textTooLong(int64_t tokenCount, int64_t maxLength) {
    // The description reads as a sentence, while the payload keeps the two counts as labelled
    // numbers.
    return {Case::textTooLong,
            "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) + ".",
            "tokenCount: " + std::to_string(tokenCount) + ", maxLength: " + std::to_string(maxLength)};
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(int64_t tokenCount) {
    const auto& buckets = StyleTTS2Constants::bucketTokenSizes;
    // The largest bucket appears only in the description, and the empty-array guard falls back to
    // 0. The payload carries just the token count.
    const int largest = buckets.empty() ? 0 : buckets.back();
    return {Case::noBucketAvailable,
            "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) + " tokens (max bucket = " + std::to_string(largest) + ").",
            "tokenCount: " + std::to_string(tokenCount)};
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& text) {
    return {Case::phonemizationFailed, "StyleTTS2 phonemization failed: " + text, quoted(text)};
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    // The stage label here is the one the synthesizer passes, such as "decoder_upsample", so the
    // message names the failing model.
    return {Case::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying,
            "stage: " + quoted(stage) + ", underlying: " + quoted(underlying)};
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got) {
    return {Case::invalidTensorShape, "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got,
            "stage: " + quoted(stage) + ", expected: " + quoted(expected) + ", got: " + quoted(got)};
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    // The payload is empty, which is why plainText handles this case on its own.
    return {Case::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first.", {}};
}

// The names match the enumerator spellings and serve as the case part of plainText.
std::string_view StyleTTS2Error::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::modelFileNotFound: return "modelFileNotFound";
    case Case::corruptedModel: return "corruptedModel";
    case Case::downloadFailed: return "downloadFailed";
    case Case::unsupportedReferenceAudio: return "unsupportedReferenceAudio";
    case Case::textTooLong: return "textTooLong";
    case Case::noBucketAvailable: return "noBucketAvailable";
    case Case::phonemizationFailed: return "phonemizationFailed";
    case Case::inferenceFailed: return "inferenceFailed";
    case Case::invalidTensorShape: return "invalidTensorShape";
    case Case::notInitialized: return "notInitialized";
    }
    return "";
}

std::string StyleTTS2Error::plainText() const {
    // notInitialized returns its name alone because it has no payload to attach.
    if (case_ == Case::notInitialized) return std::string(caseName(case_));
    return caseWithValue(caseName(case_), plainPayload_);
}

}  // namespace vocalith
