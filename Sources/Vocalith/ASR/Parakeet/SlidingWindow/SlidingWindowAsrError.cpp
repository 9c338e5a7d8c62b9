/*
 * Builds each case of the sliding-window error with a human description and a separate payload,
 * and renders the payload form through plainText. The wrapping factories put the underlying
 * error's what() in the description and its plainTextOf text in the payload. invalidConfiguration
 * stores its message quoted. The three cases without data pass an empty payload, which plainText
 * prints as the bare case name.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace vocalith {

SlidingWindowAsrError::SlidingWindowAsrError(Case c, std::string description, std::string payloadText)
    : Error(std::move(description)), case_(c), payloadText_(std::move(payloadText)) {}

// Any source other than microphone maps to "system".
std::string_view SlidingWindowAsrError::caseName(AudioSource source) {
    return source == AudioSource::microphone ? "microphone" : "system";
}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    const std::string name(caseName(source));
    return {Case::streamAlreadyExists, "A stream already exists for source: " + name, name};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(const std::exception& underlying) {
    return {Case::audioBufferProcessingFailed, std::string("Audio buffer processing failed: ") + underlying.what(),
            plainTextOf(underlying)};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::exception& underlying) {
    return {Case::audioConversionFailed, std::string("Audio conversion failed: ") + underlying.what(),
            plainTextOf(underlying)};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::exception& underlying) {
    return {Case::modelProcessingFailed, std::string("Model processing failed: ") + underlying.what(),
            plainTextOf(underlying)};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    // The description carries the message as given, while the payload, and so plainText, carries
    // it quoted after the case name.
    return {Case::invalidConfiguration, "Invalid configuration: " + message, quoted(message)};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Case::modelsNotLoaded, "ASR models have not been loaded", {}};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Case::bufferOverflow, "Audio buffer overflow occurred", {}};
}

std::string SlidingWindowAsrError::plainText() const {
    // The table is indexed by the enumerator's value, so its order must match the declaration
    // order of Case, and a new case needs its name at the same position.
    static constexpr const char* names[] = {"streamAlreadyExists",  "audioBufferProcessingFailed",
                                            "audioConversionFailed", "modelProcessingFailed",
                                            "invalidConfiguration",  "modelsNotLoaded",
                                            "bufferOverflow"};
    const std::string name = names[static_cast<int>(case_)];
    // Example: modelsNotLoaded prints "modelsNotLoaded", while streamAlreadyExists for the
    // microphone prints "streamAlreadyExists(microphone)".
    return payloadText_.empty() ? name : name + "(" + payloadText_ + ")";
}

}  // namespace vocalith
