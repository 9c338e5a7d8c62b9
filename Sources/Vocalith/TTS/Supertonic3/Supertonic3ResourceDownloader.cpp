/*
 * Finds or fills the Supertonic3 model folder under a cache root, which is either the given
 * directory or a "Models" folder created under the TTS cache directory. ensureModels treats the
 * folder as complete only when every file the variant requires is usable; otherwise it downloads
 * the repo variant into the root. Voice styles come one file at a time from the repo's
 * "voice_styles" folder. loadVoiceStyle passes the read through TtsAssetRepair::loadAlone, so a
 * style file that fails to read is deleted and fetched once more.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/PathPresence.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>

namespace vocalith::Supertonic3ResourceDownloader {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    // create_directories does nothing when the folder already exists.
    fs::create_directories(root);
    return root;
}

fs::path modelFolder(const fs::path& root) { return root / Repo(Repo::supertonic3).folderName(); }

// Fetches the voice's style file alone from "voice_styles" into `folder`.
void fetchVoiceStyle(Supertonic3Voice voice, const fs::path& folder, const DownloadUtils::ProgressHandler& progressHandler) {
    const std::string raw(Supertonic3Voices::rawValue(voice));
    const std::string relative = Supertonic3Voices::fileName(voice);
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    // The mirror keeps files already there: an empty one would stay.
    std::error_code ignored;
    // Removing with an error_code means an absent file is not an error.
    fs::remove(folder / relative, ignored);
    try {
        // The predicate is true for every path except this voice's file, which leaves only that
        // file to fetch.
        DownloadUtils::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, progressHandler,
                                            [&](const std::string& path) { return path != relative; });
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + error.what());
    }
    // A download that ends without the file is still a failure.
    if (!isPresentAt(folder / relative)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
}

}  // namespace

fs::path cacheRoot(const std::optional<fs::path>& directory) { return directory ? *directory : defaultCacheRoot(); }

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path folder = modelFolder(root);
    const ModelNames::NameSet required = ModelNames::Supertonic3::requiredFiles(veVariant);
    // Every required name must be usable; a single missing or empty one triggers the whole
    // download.
    const bool complete = std::all_of(required.begin(), required.end(), [&](const std::string& name) { return TtsAssetRepair::isUsable(folder / name); });
    if (complete) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The repo downloads into the root, not the folder; the folder is returned without a
        // second completeness check.
        DownloadUtils::downloadRepo(Repo::supertonic3, root, veVariant, {}, progressHandler);
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return folder;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path folder = modelFolder(cacheRoot(directory));
    const fs::path file = folder / Supertonic3Voices::fileName(voice);
    // Only a non-empty file counts as cached; an empty one is fetched again.
    if (TtsAssetRepair::isUsableFile(file)) {
        logger().info("Supertonic-3 voice " + std::string(Supertonic3Voices::rawValue(voice)) + " found in cache");
        return file;
    }
    fetchVoiceStyle(voice, folder, progressHandler);
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path folder = modelFolder(cacheRoot(directory));
    return TtsAssetRepair::loadAlone(
        folder, Supertonic3Voices::fileName(voice), [&] { fetchVoiceStyle(voice, folder, progressHandler); },
        [](const fs::path& file) { return Supertonic3VoiceStyle::load(file); });
}

}  // namespace vocalith::Supertonic3ResourceDownloader
