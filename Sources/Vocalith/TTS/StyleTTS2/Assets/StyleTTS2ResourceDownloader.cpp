/*
 * Makes sure the StyleTTS2 assets exist under a models root, checking presence first and
 * downloading only when something the runtime reads is missing or empty. The default models and
 * the G2P assets come as whole catalogue entries through downloadRepo. Bucket bundles are fetched
 * one name at a time into the existing entry folder. The lexicon file comes from a fixed
 * repository through the asset downloader. Transfer errors are rewrapped as
 * StyleTTS2Error::downloadFailed naming the asset, while folder-creation errors pass through
 * unchanged.
 */
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace vocalith::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lexiconRepository = "Brackwater/kokoro-82m-coreml";

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// Models is created on every call; create_directories does nothing when the folder already exists.
fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

// An asset counts as present with what the runtime reads from it.
bool present(const fs::path& path) { return TtsAssetRepair::isUsable(path); }

// Stops at the first missing name; an empty set counts as all present.
bool allPresent(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const std::string& name : names) {
        if (!present(folder / name)) return false;
    }
    return true;
}

}  // namespace

// A caller's directory is used as given and is not created here; only the default root is.
fs::path modelsRoot(const std::optional<fs::path>& directory) { return directory ? *directory : defaultCacheRoot(); }

fs::path ensureDefaultModels(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::styletts2).folderName();
    // Only the required default models are checked here; bucket bundles are left to ensureBucket.
    if (allPresent(folder, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        // The folder is returned as soon as the download returns, without checking its contents
        // again.
        DownloadUtils::downloadRepo(Repo::styletts2, root, std::nullopt, {}, progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(Error::plainTextOf(error));
    }
    return folder;
}

void ensureBucket(int t, const fs::path& folder) {
    const ModelNames::NameSet names = ModelNames::StyleTTS2::bucketModels(t);
    // An empty name set means t is not a bucket size, so nothing is checked or fetched.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    std::vector<std::string> missing;
    for (const std::string& name : names) {
        // Fetching the default set also brings the bucket folders' binary and JSON files, but
        // not their programs: such a folder is no bundle yet.
        if (!TtsAssetRepair::isUsableBundle(folder / name)) missing.push_back(name);
    }
    if (missing.empty()) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing.size()) + " bundles)");
    // Each bundle is downloaded separately, so a failure names the bundle that failed and stops
    // before the later ones, keeping those already fetched.
    for (const std::string& name : missing) {
        try {
            // The bundles lie under the entry's sub-path on the hub; fetching them as extra names
            // of the entry stores them relative to it, beside the default ones.
            DownloadUtils::downloadRepo(Repo::styletts2, folder.parent_path(), std::nullopt, {name});
        } catch (const std::exception& error) {
            throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " bundle " + name + " \u2014 " + Error::plainTextOf(error));
        }
    }
}

fs::path ensureLexiconCache() {
    const fs::path folder = defaultCacheRoot() / "kokoro";
    fs::create_directories(folder);
    const fs::path file = folder / LexiconAssetCache::fileName;
    // A present lexicon returns before the offline check, so offline mode only matters when the
    // file must be fetched.
    if (present(file)) return folder;
    try {
        // The single-file fetch bypasses the hub client, so its offline switch is honoured here.
        if (DownloadUtils::enforceOffline()) throw DownloadUtils::OfflineError::networkDisabled("ensureLexiconCache");
        AssetDownloader::Descriptor descriptor;
        descriptor.description = LexiconAssetCache::fileName;
        descriptor.remoteURL = ModelRegistry::resolveModel(lexiconRepository, LexiconAssetCache::fileName);
        descriptor.destinationURL = file;
        AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string(LexiconAssetCache::fileName) + ": " + Error::plainTextOf(error));
    }
    return folder;
}

fs::path ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    // Only the required G2P models are checked; the "g2p-only" argument is passed to downloadRepo
    // when one of them is missing.
    if (allPresent(folder, ModelNames::G2P::requiredModels())) return folder;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed("kokoro G2P assets: " + Error::plainTextOf(error));
    }
    return folder;
}

}  // namespace vocalith::StyleTTS2ResourceDownloader
