/*
 * Makes the Kokoro engine's assets present on disk, checking each asset before fetching it. The
 * model set and the shared G2P bundles come through a whole-repository download in DownloadUtils.
 * Voice packs, the Mandarin dictionaries, the jieba tables, the g2pW files and the English lexicon
 * are single files fetched from remoteRepository through TtsAssetFetch. Required assets let fetch
 * errors propagate, while the jieba, g2pW and lexicon helpers catch them, log a line and return
 * none. Every path is built under modelsRoot, which takes either the caller's directory or the
 * cache directory's Models folder.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/Shared/PathPresence.hpp"
#include "Vocalith/TTS/Shared/TtsAssetFetch.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"


namespace vocalith::KokoroAneResourceDownloader {

namespace fs = std::filesystem;
namespace Constants = KokoroAneConstants;

namespace {

constexpr std::string_view remoteRepository = "Brackwater/kokoro-82m-coreml";
// Appended to every g2pW line, including the failures that are not fetch errors.
constexpr const char* dictOnly = " \u2014 Mandarin G2P will run dict-only";

// Built on first use and shared by every function here.
const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

// An asset counts as present with what the runtime reads from it.
bool present(const fs::path& path) { return TtsAssetRepair::isUsable(path); }

// Fetches one file of the repository to `destination` (written atomically) and logs
// `successPrefix` + " (" + KiB + " KB)". Offline mode refuses with the hub client's error.
void fetchFile(const std::string& remotePath, const std::string& description, const fs::path& destination,
               const std::string& successPrefix) {
    // The size is whole KiB rounded down, so a 1536-byte file logs "1 KB" and anything under 1024
    // bytes logs "0 KB".
    const std::size_t bytes = TtsAssetFetch::fetchFile(remoteRepository, remotePath, description, destination, logger());
    logger().info(successPrefix + " (" + std::to_string(bytes / 1024) + " KB)");
}

// One optional asset into `folder` unless present; false after the failure line `onFailure` wrote.
template <typename OnFailure>
bool fetchOptional(const fs::path& folder, std::string_view name, const std::string& remoteFolder, const std::string& description,
                   OnFailure onFailure) {
    // A present file is neither fetched nor reported through onFailure.
    if (present(folder / name)) return true;
    try {
        fetchFile(remoteFolder + "/" + std::string(name), description + std::string(name), folder / name,
                  "Cached " + std::string(name));
        return true;
    } catch (const std::exception& error) {
        onFailure(error);
        return false;
    }
}

// What the store loads (the stages, vocabulary and default voice) must be usable; the optional
// g2pW bundle, which the Mandarin front end can do without, only present.
bool isInPlace(const fs::path& folder, const std::string& name) {
    if (name == ModelNames::KokoroAne::g2pwModelZh) return isPresentAt(folder / name);
    return TtsAssetRepair::isUsable(folder / name);
}

// Where a voice pack lies and what it is called on the hub.
struct VoicePackPlace {
    // The sanitized name, used in log lines and as the fetch description.
    std::string sanitized;
    // The path relative to the repository folder, such as "voices/foo.bin". It is also the remote
    // path under the repository's sub-path, and the name loadAlone is given.
    std::string relative;
    // The absolute local file, repoDirectory joined with relative.
    fs::path file;
};

VoicePackPlace voicePackPlace(const std::string& name, const fs::path& repoDirectory, KokoroAneVariant variant) {
    std::string sanitized = sanitizedVoiceName(name);
    // The name is checked before any path is built, so an empty sanitized name never reaches the
    // file system.
    if (sanitized.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + name);
    // For a sanitized name "foo" this gives "voices/foo.bin" when the variant uses the subfolder
    // and "foo.bin" otherwise.
    std::string relative = (KokoroAneVariants::useVoicesSubdir(variant) ? "voices/" : "") + sanitized + ".bin";
    fs::path file = repoDirectory / relative;
    return {std::move(sanitized), std::move(relative), std::move(file)};
}

void fetchVoicePack(const VoicePackPlace& place, KokoroAneVariant variant) {
    // The voices subfolder may not exist yet; fetchFile is given the file path directly.
    fs::create_directories(place.file.parent_path());
    logger().info("Downloading voice pack '" + place.sanitized + "' (" + std::string(KokoroAneVariants::rawValue(variant)) + ") from HuggingFace...");
    // The remote path prefixes relative with the repository's sub-path, or with an empty string
    // when it has none.
    fetchFile(KokoroAneVariants::repo(variant).subPath().value_or("") + "/" + place.relative, place.sanitized + " voice pack", place.file,
              "Downloaded voice pack '" + place.sanitized + "'");
}

}  // namespace

fs::path modelsRoot(const std::optional<fs::path>& directory) {
    // TtsCacheDirectory::ensure runs only when no directory is given.
    return directory ? *directory : TtsCacheDirectory::ensure() / modelsSubdirectory;
}

fs::path ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const Repo repo = KokoroAneVariants::repo(variant);
    const fs::path repoFolder = root / repo.folderName();
    const std::string raw(KokoroAneVariants::rawValue(variant));
    bool complete = true;
    // The scan stops at the first asset not in place; one missing name is enough to download the
    // repository.
    for (const std::string& name : ModelNames::getRequiredModelNames(repo)) {
        if (!isInPlace(repoFolder, name)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("quorvane Kokoro models (" + raw + ") found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger().info("Downloading quorvane Kokoro models (" + raw + ") from HuggingFace...");
    // Downloads into root and returns the folder without checking the names again; progressHandler
    // is used only here.
    DownloadUtils::downloadRepo(repo, root, std::nullopt, {}, progressHandler);
    return repoFolder;
}

fs::path ensureVoicePack(const std::string& name, const fs::path& repoDirectory, KokoroAneVariant variant) {
    const VoicePackPlace place = voicePackPlace(name, repoDirectory, variant);
    // Uses the file check rather than present, and returns the path whether or not a fetch was
    // needed.
    if (!TtsAssetRepair::isUsableFile(place.file)) fetchVoicePack(place, variant);
    return place.file;
}

KokoroAneVoicePack loadVoicePack(const std::string& name, const fs::path& repoDirectory, KokoroAneVariant variant) {
    // An invalid name throws here, before loadAlone reads or deletes anything; the fetch lambda
    // refers to place, which lives until loadAlone returns.
    const VoicePackPlace place = voicePackPlace(name, repoDirectory, variant);
    return TtsAssetRepair::loadAlone(
        repoDirectory, place.relative, [&] { fetchVoicePack(place, variant); },
        [](const fs::path& file) { return KokoroAneVoicePack::load(file); });
}

// The progress handler is accepted but not used; these files are fetched one by one.
fs::path ensureMandarinG2P(const fs::path& repoDirectory, const DownloadUtils::ProgressHandler&) {
    const fs::path folder = repoDirectory / Constants::g2pSubdir;
    fs::create_directories(folder);
    // Local and remote names come from separate constants, so the file kept on disk can be named
    // apart from the one on the hub.
    for (const auto& [local, remote] : {std::pair{Constants::g2pPinyinPhrasesFile, Constants::g2pPinyinPhrasesRemoteFile},
                                        std::pair{Constants::g2pPinyinSingleFile, Constants::g2pPinyinSingleRemoteFile}}) {
        if (present(folder / local)) continue;
        logger().info("Downloading Mandarin G2P asset '" + std::string(remote) + "' from " + std::string(remoteRepository) + "/" +
                      std::string(Constants::g2pRemoteSubdir) + "/...");
        // Errors from fetchFile or create_directories are not caught, so a missing pinyin
        // dictionary fails the caller.
        fetchFile(std::string(Constants::g2pRemoteSubdir) + "/" + std::string(remote), "Mandarin G2P asset " + std::string(remote),
                  folder / local, "Cached " + std::string(local));
    }
    return folder;
}

std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / Constants::g2pSubdir;
    std::error_code created;
    // The error_code overload turns a directory failure into a warning and none instead of an
    // exception.
    fs::create_directories(folder, created);
    if (created) {
        logger().warning("Could not create jieba HMM cache dir: " + created.message());
        return std::nullopt;
    }
    for (const std::string_view table : {Constants::jiebaHmmStartRemoteFile, Constants::jiebaHmmTransRemoteFile, Constants::jiebaHmmEmitRemoteFile}) {
        // The download line is logged only for a missing table; fetchOptional then checks presence
        // itself.
        if (!present(folder / table)) {
            logger().info("Downloading jieba HMM asset '" + std::string(table) + "' from " + std::string(remoteRepository) + "/" +
                          std::string(Constants::g2pRemoteSubdir) + "/...");
        }
        const bool fetched = fetchOptional(folder, table, std::string(Constants::g2pRemoteSubdir), "jieba HMM asset ", [&](const std::exception& error) {
            logger().warning("Jieba HMM asset '" + std::string(table) + "' unavailable (" + error.what() + "); HMM segmentation disabled.");
        });
        // The first table that cannot be fetched ends the call. Tables fetched before it stay on
        // disk, and later ones are not tried.
        if (!fetched) return std::nullopt;
    }
    return folder;
}

std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / Constants::g2pwSubdir;
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + created.message() + ")" + dictOnly);
        return std::nullopt;
    }
    // Only the vocabulary and the polyphonic character list are fetched; the CoreML bundle is
    // checked below but never downloaded here.
    for (const std::string_view file : {Constants::g2pwVocabRemoteFile, Constants::g2pwPolyphonicCharsRemoteFile}) {
        const bool fetched = fetchOptional(folder, file, std::string(Constants::g2pwRemoteSubdir), "Mandarin g2pW asset ", [&](const std::exception& error) {
            logger().info("g2pW asset '" + std::string(file) + "' unavailable (" + error.what() + ")" + dictOnly);
        });
        if (!fetched) return std::nullopt;
    }
    const fs::path bundle = folder / Constants::g2pwModelBundle;
    // A missing bundle gives none even when both files were fetched.
    if (!isPresentAt(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + dictOnly);
        return std::nullopt;
    }
    return folder;
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    // The try also covers building the folder, so a cache-directory or create_directories failure
    // ends in the same warning and none.
    try {
        const fs::path folder = modelsRoot(directory) / "kokoro";
        fs::create_directories(folder);
        const fs::path file = folder / LexiconAssetCache::fileName;
        if (present(file)) return folder;
        logger().info(std::string("Downloading ") + LexiconAssetCache::fileName + "\u2026");
        // The lexicon sits at the repository root, so its remote path is the bare file name.
        fetchFile(LexiconAssetCache::fileName, LexiconAssetCache::fileName, file, std::string("Cached ") + LexiconAssetCache::fileName);
        return folder;
    } catch (const std::exception& error) {
        logger().warning(std::string("English lexicon cache unavailable (") + error.what() + ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / "kokoro";
    bool complete = true;
    // The && stops calling present once one asset is missing. The download then brings the
    // repository into root with the "g2p-only" argument, and nothing is checked afterwards.
    for (const std::string& name : ModelNames::G2P::requiredModels()) complete = complete && present(folder / name);
    if (complete) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler);
}

}  // namespace vocalith::KokoroAneResourceDownloader
