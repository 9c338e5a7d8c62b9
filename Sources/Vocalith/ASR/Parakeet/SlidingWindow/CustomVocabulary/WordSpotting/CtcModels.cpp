/*
 * Finds, downloads and loads the auxiliary CTC model pair (mel spectrogram and audio encoder) and
 * its JSON vocabulary, for one of two variants. download fills a folder through DownloadUtils
 * unless all three files are already there. load opens the models through
 * DownloadUtils::loadModels using the folder's parent, while loadDirect opens each stage from the
 * folder itself. Both loaders then read the vocabulary, which must be a JSON object whose values
 * are all strings. Keys that are not decimal integers are dropped from it.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <charconv>
#include <vector>

namespace vocalith {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

namespace {

// A function-local static, built on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// A decimal integer with an optional sign, nothing else; none when out of range.
std::optional<int> decimalKey(std::string_view key) {
    // One leading '+' is removed because from_chars does not accept it, and a second one ("++5")
    // is refused. A '-' is left for from_chars to parse. Trailing text ("12a") and out-of-range
    // values give none; e.g. "+7" gives 7.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty() || key.front() == '+') return std::nullopt;
    int value = 0;
    const auto [end, status] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (status != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

bool entryExists(const fs::path& path) {
    std::error_code status;
    // symlink_status makes a dangling symlink count as present. Any error reading the status
    // counts as absent.
    return fs::symlink_status(path, status).type() != fs::file_type::not_found && !status;
}

// One stage straight from its bundle. This runtime builds the program of a compiled bundle when
// it loads it, so there is no separate compilation to fall back on: a bundle that does not load
// is reported with the load's own error.
CtcModels::ModelPtr loadStage(const fs::path& folder, std::string_view file, const std::string& shortName,
                              const coreml::MLModelConfiguration& configuration) {
    const fs::path entry = folder / file;
    // A missing bundle is reported as not found before any load is attempted.
    if (!entryExists(entry)) throw AsrModelsError::modelNotFound(shortName, entry);
    try {
        auto model = coreml::MLModel::load(entry, configuration);
        logger().info("Loaded " + shortName + " directly from: " + entry.string());
        return model;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
        throw;
    }
}

}  // namespace

// The order is ctc110m then ctc06b; fromRawValue returns the first variant whose raw value
// matches.
const std::array<CtcModelVariant, 2>& CtcModelVariant::allCases() {
    static const std::array<CtcModelVariant, 2> cases = {ctc110m, ctc06b};
    return cases;
}

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view text) {
    for (CtcModelVariant variant : allCases())
        if (variant.rawValue() == text) return variant;
    return std::nullopt;
}

std::string CtcModelVariant::displayName() const {
    // Any variant other than ctc110m gets the 0.6B name.
    return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(variant.repo());
}

coreml::MLModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

bool CtcModels::modelsExist(const fs::path& folder) {
    // All three entries must exist, or a non-forced download fetches again.
    return entryExists(folder / ModelNames::CTC::melSpectrogramPath) && entryExists(folder / ModelNames::CTC::audioEncoderPath) &&
           entryExists(folder / ModelNames::CTC::vocabularyPath);
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force) {
    // Without a folder, the variant's default cache directory is used.
    const fs::path target = folder.value_or(defaultCacheDirectory(variant));
    logger().info("Preparing CTC models (" + variant.displayName() + ") at: " + target.string());
    if (force) {
        // Removing whatever path a caller passed could wipe unrelated data: only the variant's
        // own cache folder is ever emptied.
        if (target.filename() != variant.repo().folderName())
            throw AsrModelsError::downloadFailed("refusing to remove " + target.string() +
                                                 ": a forced download replaces only a folder named " +
                                                 variant.repo().folderName());
        if (entryExists(target)) fs::remove_all(target);
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    // The two stages are fetched one at a time, each through the target's parent folder, as load
    // does. The vocabulary is not requested by name here.
    for (std::string_view name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        DownloadUtils::loadModels(variant.repo(), {std::string(name)}, target.parent_path(), MLComputeUnits::cpuAndNeuralEngine);
    }
    logger().info("Successfully downloaded CTC models (" + variant.displayName() + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models (" + variant.displayName() + ") from: " + folder.string());
    CtcModels models;
    models.configuration = defaultConfiguration();
    models.variant = variant;
    const std::string mel(ModelNames::CTC::melSpectrogramPath);
    const std::string encoder(ModelNames::CTC::audioEncoderPath);
    auto loaded = DownloadUtils::loadModels(variant.repo(), {mel, encoder}, folder.parent_path(),
                                            models.configuration.computeUnits);
    // contains is checked first, so indexing never inserts an entry. A missing or null stage is
    // reported as a loading failure.
    if (!loaded.contains(mel) || !loaded.contains(encoder) || !loaded[mel] || !loaded[encoder])
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    models.melSpectrogram = loaded[mel];
    models.encoder = loaded[encoder];
    // The vocabulary is read from the folder itself, not its parent, and any read or parse error
    // propagates.
    models.vocabulary = std::make_shared<const Vocabulary>(loadVocabulary(folder));
    logger().info("Successfully loaded CTC models (" + variant.displayName() + ") and vocabulary");
    return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
    return load(download(folder, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    CtcModels models;
    models.configuration = defaultConfiguration();
    models.variant = variant;
    // Each stage loads from its own bundle in the folder. A missing bundle throws modelNotFound,
    // and a failed load rethrows its own error.
    models.melSpectrogram = loadStage(folder, ModelNames::CTC::melSpectrogramPath, "MelSpectrogram", models.configuration);
    models.encoder = loadStage(folder, ModelNames::CTC::audioEncoderPath, "AudioEncoder", models.configuration);
    logger().info("CTC models loaded with computeUnits: " + AsrModels::computeUnitsName(models.configuration.computeUnits));
    models.vocabulary = std::make_shared<const Vocabulary>(loadVocabulary(folder));
    logger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary->size()) + " vocab tokens)");
    return models;
}

// E.g. {"0": "a", "x": "b"} gives {0: "a"}, while {"0": 1} is refused. Keys that parse to the same
// id ("5" and "+5") leave whichever comes later in iteration.
CtcModels::Vocabulary CtcModels::vocabularyFromJson(const Json& document, const fs::path& file) {
    // Anything but an object of strings would load as an empty vocabulary and silently turn
    // the blank id into 0, so it is refused.
    const auto refuse = [&] { return AsrModelsError::loadingFailed(file.string() + " is not a JSON object of strings"); };
    if (!document.is_object()) throw refuse();
    Vocabulary vocabulary;
    for (const auto& [key, piece] : document.items()) {
        if (!piece.is_string()) throw refuse();
        if (const auto id = decimalKey(key)) vocabulary[*id] = piece.get<std::string>();
    }
    return vocabulary;
}

CtcModels::Vocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / ModelNames::CTC::vocabularyPath;
    // A missing file throws modelNotFound. Parse errors from the JSON reader reach the caller
    // unchanged.
    if (!entryExists(file)) throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), file);
    Vocabulary vocabulary = vocabularyFromJson(Json::parse(FileContents::read(file)), file);
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace vocalith
