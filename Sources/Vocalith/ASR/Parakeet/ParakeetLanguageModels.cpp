/*
 * Checks whether a folder holds a Parakeet bundle's files and reads its vocabulary, both driven by
 * a FileSet the templated loader builds. Neither function loads a model: modelsExist only tests
 * paths, and loadVocabulary only parses JSON into token pieces.
 */
#include "Vocalith/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include <fstream>
#include <sstream>

namespace vocalith::parakeet_language_models {

namespace fs = std::filesystem;

namespace {
// Any filesystem error, such as an unreadable folder, counts as absent instead of being thrown.
bool present(const fs::path& path) {
    std::error_code status;
    return fs::exists(path, status);
}
}  // namespace

bool modelsExist(const fs::path& folder, const FileSet& files) {
    std::vector<std::string> required = {files.preprocessor, files.decoder};
    // With encoder variants, either encoder file is enough, so a folder holding only the fp32
    // encoder passes. It tests encoderFile rather than the chosen encoder field.
    if (files.hasEncoderVariants && files.fp32Encoder) {
        if (!present(folder / files.encoderFile) && !present(folder / *files.fp32Encoder)) return false;
    } else {
        required.push_back(files.encoderFile);
    }
    if (files.joint) required.push_back(*files.joint);
    for (const auto& name : required) {
        if (!present(folder / name)) return false;
    }
    return present(folder / files.vocabulary);
}

AsrModels::Vocabulary loadVocabulary(const fs::path& folder, const FileSet& files, const std::string& displayName,
                                     const AppLogger& logger) {
    const fs::path path = folder / files.vocabulary;
    if (!present(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("The file " + path.string() + " could not be read.");
    std::stringstream content;
    content << stream.rdbuf();
    // Parsing without exceptions turns malformed text into a discarded value, which then fails the
    // same way as a document of the wrong shape.
    const Json document = Json::parse(content.str(), nullptr, false);
    auto vocabulary = document.is_discarded() ? std::nullopt : AsrModels::vocabularyFromJson(document);
    if (!vocabulary) throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    logger.info("Loaded " + displayName + " vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " +
                path.string());
    return std::move(*vocabulary);
}

}  // namespace vocalith::parakeet_language_models
