/*
 * Wraps the model folder's BPE tokenizer for the auxiliary CTC model and builds the typed errors
 * its loading can raise. load(folder) checks for tokenizer.json before calling BpeTokenizer::load,
 * so a missing file and a failing loader surface as different error cases. load() without a folder
 * first resolves one through getCtcModelDirectory. The encode methods differ only in the last flag
 * they pass to the shared BPE tokenizer, and encodeVariants builds one or two encodings from them.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Vocalith/Shared/Folders.hpp"

namespace vocalith {

namespace fs = std::filesystem;

CtcTokenizer::Error::Error(Case c, std::string description, std::string payload)
    : vocalith::Error(std::move(description)), case_(c), payload_(std::move(payload)) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(fs::path folder) {
    return Error(Case::tokenizerNotFound, "tokenizer.json not found at " + folder.string(), folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, fs::path folder) {
    return Error(Case::missingFile, "Missing required file '" + name + "' in " + folder.string(), name);
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::exception& underlying) {
    return Error(Case::initializationFailed, std::string("Failed to initialize HuggingFace tokenizer: ") + underlying.what(),
                 underlying.what());
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Case::applicationSupportNotFound, "Application Support directory not found", "");
}

// Each case with a payload is rendered through caseWithString. applicationSupportNotFound has an
// empty payload and prints as the bare case name.
std::string CtcTokenizer::Error::plainText() const {
    switch (case_) {
    case Case::tokenizerNotFound: return caseWithString("tokenizerNotFound", payload_);
    case Case::missingFile: return caseWithString("missingFile", payload_);
    case Case::initializationFailed: return caseWithString("initializationFailed", payload_);
    case Case::applicationSupportNotFound: return "applicationSupportNotFound";
    }
    return "unknown";
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& folder) {
    std::error_code status;
    // The error_code overload of exists does not throw and returns false when the check itself
    // fails, so an unreadable folder is also reported as tokenizerNotFound.
    if (!fs::exists(folder / "tokenizer.json", status)) throw Error::tokenizerNotFound(folder);
    try {
        // Any std::exception from the BPE loader is rewrapped as initializationFailed. The private
        // constructor rules out make_shared, which is why the shared pointer is built with an
        // explicit new.
        return std::shared_ptr<const CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(folder)));
    } catch (const std::exception& error) {
        throw Error::initializationFailed(error);
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

fs::path CtcTokenizer::getCtcModelDirectory() {
    const fs::path support = Folders::applicationSupport();
    // An empty path from Folders::applicationSupport counts as no such directory. The returned
    // folder is only composed, never checked for existence.
    if (support.empty()) throw Error::applicationSupportNotFound();
    return support / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml";
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const { return bpeTokenizer_->encode(text, false, true); }

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<std::vector<int>> variants{encode(text)};
    std::vector<int> bare = encodeWithoutBoundary(text);
    // Equal encodings collapse into one entry, so the result holds one or two vectors and the
    // encoding with the mark always comes first.
    if (bare != variants.front()) variants.push_back(std::move(bare));
    return variants;
}

}  // namespace vocalith
