/*
 * Builds each Supertonic3Error case from its values into two texts: a sentence for people, handed
 * to the Error base, and a payload of the raw values that plainText() appends to the case name.
 * Strings go through quoted() and integer lists through listText(). Cases without values carry an
 * empty payload.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace vocalith {

Supertonic3Error::Supertonic3Error(Case errorCase, std::string description, std::string plainPayload)
    : Error(std::move(description)), case_(errorCase), plainPayload_(std::move(plainPayload)) {}

// The separator is added only before items after the first, so an empty list gives "[]" and {7}
// gives "[7]".
std::string Supertonic3Error::listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "Supertonic3 model file not found: " + name, quoted(name)};
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
    // The file name goes into the payload unlabelled; only the underlying text gets a label.
    return {Case::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")",
            quoted(name) + ", underlying: " + quoted(underlying)};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "Supertonic3 download failed: " + text, quoted(text)};
}

Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
    std::string available;
    // The list is rebuilt on each call in the array's declared order. A comma goes in only once
    // something precedes it, so the list has no leading separator.
    for (const std::string_view language : Supertonic3Constants::availableLanguages) {
        if (!available.empty()) available += ", ";
        available += language;
    }
    return {Case::unsupportedLanguage, "Supertonic3 unsupported language '" + code + "'. Available: " + available, quoted(code)};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    return {Case::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + path + ": " + underlying,
            "path: " + quoted(path) + ", underlying: " + quoted(underlying)};
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component, const std::vector<int64_t>& expected,
                                                           const std::vector<int64_t>& got) {
    // Both shapes are rendered by listText in the description and in the payload, so the two texts
    // show them alike.
    return {Case::voiceStyleShapeMismatch,
            "Supertonic3 voice style " + component + " shape mismatch: expected " + listText(expected) + ", got " + listText(got),
            "component: " + quoted(component) + ", expected: " + listText(expected) + ", got: " + listText(got)};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& text) {
    return {Case::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + text, quoted(text)};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& text) {
    return {Case::configLoadFailed, "Supertonic3 tts.json load failed: " + text, quoted(text)};
}

Supertonic3Error Supertonic3Error::textTooLong(int64_t charCount, int64_t maxLength) {
    // The counts are written as bare decimals, without quoted(), unlike the string values of the
    // other cases.
    return {Case::textTooLong,
            "Supertonic3 input chunk has " + std::to_string(charCount) + " chars; max chunk length is " + std::to_string(maxLength) + ".",
            "charCount: " + std::to_string(charCount) + ", maxLength: " + std::to_string(maxLength)};
}

Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Case::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying,
            "stage: " + quoted(stage) + ", underlying: " + quoted(underlying)};
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got) {
    return {Case::invalidTensorShape, "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got,
            "stage: " + quoted(stage) + ", expected: " + quoted(expected) + ", got: " + quoted(got)};
}

Supertonic3Error Supertonic3Error::notInitialized() {
    // There are no values to report, so plainText() gives just "notInitialized".
    return {Case::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first.", {}};
}

Supertonic3Error Supertonic3Error::emptyText() {
    return {Case::emptyText, "Supertonic3 received empty text after normalization.", {}};
}

std::string_view Supertonic3Error::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::modelFileNotFound: return "modelFileNotFound";
    case Case::corruptedModel: return "corruptedModel";
    case Case::downloadFailed: return "downloadFailed";
    case Case::unsupportedLanguage: return "unsupportedLanguage";
    case Case::voiceStyleLoadFailed: return "voiceStyleLoadFailed";
    case Case::voiceStyleShapeMismatch: return "voiceStyleShapeMismatch";
    case Case::unicodeIndexerLoadFailed: return "unicodeIndexerLoadFailed";
    case Case::configLoadFailed: return "configLoadFailed";
    case Case::textTooLong: return "textTooLong";
    case Case::inferenceFailed: return "inferenceFailed";
    case Case::invalidTensorShape: return "invalidTensorShape";
    case Case::notInitialized: return "notInitialized";
    case Case::emptyText: return "emptyText";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it
    // yields an empty name.
    return "";
}

std::string Supertonic3Error::plainText() const {
    // An empty payload gives the bare case name. Otherwise caseWithValue receives both, e.g.
    // textTooLong(90, 70) passes "textTooLong" and "charCount: 90, maxLength: 70".
    return plainPayload_.empty() ? std::string(caseName(case_)) : caseWithValue(caseName(case_), plainPayload_);
}

}  // namespace vocalith
