/*
 * Builds the description of each TTS error case once, in the constructor, and supplies the case
 * name that plainText pairs with the stored text.
 */
#include "Vocalith/TTS/TTSError.hpp"

namespace vocalith {

std::string TTSError::describe(Case errorCase, const std::string& text) {
    switch (errorCase) {
    case Case::downloadFailed: return "Download failed: " + text;
    case Case::corruptedModel: return "Model " + text + " is corrupted";
    case Case::modelNotFound: return "Model " + text + " not found";
    case Case::processingFailed: return "Processing failed: " + text;
    }
    // Reached only for a value outside the four enumerators; the text is then used unchanged.
    return text;
}

TTSError::TTSError(Case errorCase, std::string text)
    : Error(describe(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

std::string_view TTSError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::downloadFailed: return "downloadFailed";
    case Case::corruptedModel: return "corruptedModel";
    case Case::modelNotFound: return "modelNotFound";
    case Case::processingFailed: return "processingFailed";
    }
    // A value outside the enumerators is reported as processingFailed.
    return "processingFailed";
}

std::string TTSError::plainText() const { return caseWithString(caseName(case_), text_); }

}  // namespace vocalith
