#include "Vocalith/TTS/TTSError.hpp"

namespace vocalith {

namespace {

std::string describe(TTSError::Case errorCase, const std::string& text) {
    switch (errorCase) {
    case TTSError::Case::downloadFailed: return "Download failed: " + text;
    case TTSError::Case::corruptedModel: return "Model " + text + " is corrupted";
    case TTSError::Case::modelNotFound: return "Model " + text + " not found";
    case TTSError::Case::processingFailed: return "Processing failed: " + text;
    }
    return text;
}

}  // namespace

TTSError::TTSError(Case errorCase, std::string text)
    : Error(describe(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

std::string_view TTSError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::downloadFailed: return "downloadFailed";
    case Case::corruptedModel: return "corruptedModel";
    case Case::modelNotFound: return "modelNotFound";
    case Case::processingFailed: return "processingFailed";
    }
    return "processingFailed";
}

std::string TTSError::plainText() const { return caseWithString(caseName(case_), text_); }

}  // namespace vocalith
