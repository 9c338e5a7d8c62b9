/*
 * Decides where a PocketTTS pack lives on disk and fetches what is missing: a language pack's
 * models and constants, the shared Mimi encoder and single voice files. When isComplete finds
 * every required bundle and constant usable, ensureModels returns the cached language root at once
 * and only backfills bos_before_voice.bin. Otherwise it downloads the language subdirectory,
 * skipping what shouldSkipAsset rejects and the other precision's flowlm step, then deletes that
 * step if it is on disk. ensureVoice fetches one safetensors file and parses it through
 * TtsAssetRepair::loadAlone.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include "Vocalith/SynthesisModelNames.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/Shared/TtsAssetFetch.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Shared/TtsVoiceName.hpp"

namespace vocalith::PocketTtsResourceDownloader {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;

namespace {

// Single-file fetches use this repository name; whole-subdirectory downloads go through
// Repo::pocketTts.
constexpr std::string_view remoteRepository = "Brackwater/pocket-tts-coreml";

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// Any filesystem error counts as absent, so a file that cannot be read is treated as not cached.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string raw(PocketTtsLanguage language) { return std::string(PocketTtsLanguages::rawValue(language)); }

void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    // This file is fetched only when absent; the caller catches any failure, so the models still
    // load without it.
    const fs::path target = languageRoot / Names::constantsBinDir / "bos_before_voice.bin";
    if (present(target)) return;
    fs::create_directories(target.parent_path());
    logger().info("Backfilling bos_before_voice.bin for cached " + raw(language) + " pack...");
    const std::size_t bytes = TtsAssetFetch::fetchFile(remoteRepository, PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin",
                                                       "bos_before_voice.bin (" + raw(language) + ")", target, logger());
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

// The flowlm step of the other precision, which this pack never loads.
std::string unusedFlowlmVariant(PocketTtsPrecision keeping) {
    // Returns the file name this precision does not use: int8 gives flowlmStepFile, any other
    // precision gives flowlmStepV2File.
    return std::string(keeping == PocketTtsPrecision::int8 ? Names::flowlmStepFile : Names::flowlmStepV2File);
}

void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    const std::string name = unusedFlowlmVariant(keeping);
    if (!present(languageRoot / name)) return;
    std::error_code ec;
    // Compiled bundles are directories, so this removes recursively; a failure is only logged and
    // does not stop the load.
    fs::remove_all(languageRoot / name, ec);
    if (ec) logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + ec.message());
    else logger().info("Removed unused PocketTTS variant on disk: " + name);
}

// Whether the pack holds what the store loads: every bundle of the placement whole, the
// constants it cannot do without not empty.
bool isComplete(const fs::path& languageRoot, PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    // One missing or unusable bundle or constant marks the whole pack incomplete, which starts a
    // full subdirectory download.
    for (const std::string& entry : Names::requiredModels(precision, placement)) {
        if (!TtsAssetRepair::isUsable(languageRoot / entry)) return false;
    }
    for (const std::string_view file : PocketTtsConstantsLoader::requiredFiles) {
        if (!TtsAssetRepair::isUsableFile(languageRoot / Names::constantsBinDir / file)) return false;
    }
    return true;
}

}  // namespace

fs::path repositoryFolder(const std::optional<fs::path>& directory) {
    // An explicit directory replaces the shared cache directory, which is created when needed.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure();
    return root / PocketTtsConstants::defaultModelsSubdirectory / Repo(Repo::pocketTts).folderName();
}

// A path is skipped for three reasons: its file name is on the fixed list, it is or lies inside a
// .mlpackage, or any '/'-separated part is exactly "constants". For example, "en/constants/x.bin"
// is skipped while "en/constants_bin/x.bin" is kept, because "constants_bin" has 13 characters,
// not 9.
bool shouldSkipAsset(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name == ".DS_Store" || name == "verify.wav") return true;
    if (name.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string::npos) return true;
    std::size_t start = 0;
    // The final part has no '/', so min() caps the end at the path size; start then passes the
    // size and the loop ends.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "constants") == 0 && end - start == 9) return true;
        start = end + 1;
    }
    return false;
}

fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory, PocketTtsPrecision precision,
                      PocketTtsModelPlacement placement, const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path repository = repositoryFolder(directory);
    const std::string subdirectory = PocketTtsLanguages::repoSubdirectory(language);
    const fs::path languageRoot = repository / subdirectory;
    const std::string precisionName(caseName(precision));
    if (isComplete(languageRoot, precision, placement)) {
        logger().info("PocketTTS " + raw(language) + " (" + precisionName + ") models found in cache");
        try {
            ensureBosBeforeVoice(language, languageRoot);
        } catch (const std::exception& error) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + raw(language) + ": " + error.what() +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot voices are unaffected.");
        }
        return languageRoot;
    }
    logger().info("Downloading PocketTTS " + raw(language) + " (" + precisionName + ") language pack from HuggingFace (" + subdirectory + ")...");
    // The other precision's step is not fetched at all: a repair would otherwise bring it back too.
    const std::string unused = "/" + unusedFlowlmVariant(precision);
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, subdirectory, repository, progressHandler, [&](const std::string& path) {
        // The filter matches the bundle path itself ("…/name") and every file inside it
        // ("…/name/…").
        return shouldSkipAsset(path) || path.ends_with(unused) || path.find(unused + "/") != std::string::npos;
    });
    // Deletes a copy of the other precision's step that is already on disk.
    removeUnusedFlowlmVariant(languageRoot, precision);
    const fs::path stateBundle = languageRoot / Names::pocketStateFile;
    // This is checked only after the download, so the rest of the pack is in place when the
    // missing state bundle throws.
    if (placement == PocketTtsModelPlacement::aneState && !present(stateBundle))
        throw PocketTTSError::modelNotFound(std::string(Names::pocketStateFile) + " is required for the `.aneState` placement but is not published "
                                            "upstream. Install the multifunction stateful model pocket_flowlm_mf_state.mlmodelc, built with "
                                            "the conversion tool of your choice (functions \"prefill\" and \"generate\" over fp16 state "
                                            "caches), at " + stateBundle.string() + ".");
    return languageRoot;
}

fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repository = repositoryFolder(directory);
    // The encoder sits at the repository level, not inside a language root, so one copy serves
    // every language.
    const fs::path target = repository / Names::mimiEncoderFile;
    if (present(target)) {
        logger().info("Mimi encoder found in cache");
        return target;
    }
    fs::create_directories(repository);
    logger().info("Downloading Mimi encoder for voice cloning...");
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, std::string(Names::mimiEncoderFile), repository);
    // downloadSubdirectory returning is not enough; the bundle must exist afterwards, or
    // downloadFailed is thrown.
    if (!present(target)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return target;
}

PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string sanitized = TtsVoiceName::sanitizedVoiceName(voice);
    // A name that sanitizes to nothing is rejected before any network access.
    if (sanitized.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string fileName = sanitized + ".safetensors";
    const auto fetch = [&] {
        logger().info("Downloading voice '" + sanitized + "' for " + raw(language) + " from HuggingFace (" + fileName + ")...");
        const std::size_t bytes = TtsAssetFetch::fetchFile(remoteRepository, PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/" + fileName,
                                                           sanitized + " voice prompt (" + raw(language) + ")",
                                                           languageRoot / Names::constantsBinDir / fileName, logger());
        logger().info("Downloaded voice '" + sanitized + "' (" + std::to_string(bytes / 1024) + " KB)");
    };
    // The path is given relative to the language root; the loader parses the file with the
    // caller's unsanitized name, which loadVoice turns into the same file name.
    return TtsAssetRepair::loadAlone(languageRoot, std::string(Names::constantsBinDir) + "/" + fileName, fetch,
                                     [&](const fs::path&) { return PocketTtsConstantsLoader::loadVoice(voice, languageRoot); });
}

}  // namespace vocalith::PocketTtsResourceDownloader
