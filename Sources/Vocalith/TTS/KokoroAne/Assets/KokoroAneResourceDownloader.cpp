#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/TtsAssetFetch.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"


namespace vocalith::KokoroAneResourceDownloader {

namespace fs = std::filesystem;
namespace Constants = KokoroAneConstants;

namespace {

constexpr std::string_view remoteRepository = "Brackwater/kokoro-82m-coreml";
constexpr const char* dictOnly = " \u2014 Mandarin G2P will run dict-only";

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

fs::path modelsRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure() / modelsSubdirectory;
}

bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Fetches one file of the repository to `destination` (written atomically) and logs
// `successPrefix` + " (" + KiB + " KB)". Offline mode refuses with the hub client's error.
void fetchFile(const std::string& remotePath, const std::string& description, const fs::path& destination,
               const std::string& successPrefix) {
    const std::size_t bytes = TtsAssetFetch::fetchFile(remoteRepository, remotePath, description, destination, logger());
    logger().info(successPrefix + " (" + std::to_string(bytes / 1024) + " KB)");
}

// One optional asset into `folder` unless present; false after the failure line `onFailure` wrote.
template <typename OnFailure>
bool fetchOptional(const fs::path& folder, std::string_view name, const std::string& remoteFolder, const std::string& description,
                   OnFailure onFailure) {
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

}  // namespace

fs::path ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const Repo repo = KokoroAneVariants::repo(variant);
    const fs::path repoFolder = root / repo.folderName();
    const std::string raw(KokoroAneVariants::rawValue(variant));
    bool complete = true;
    for (const std::string& name : ModelNames::getRequiredModelNames(repo)) {
        if (!present(repoFolder / name)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("quorvane Kokoro models (" + raw + ") found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger().info("Downloading quorvane Kokoro models (" + raw + ") from HuggingFace...");
    DownloadUtils::downloadRepo(repo, root, std::nullopt, {}, progressHandler);
    return repoFolder;
}

fs::path ensureVoicePack(const std::string& name, const fs::path& repoDirectory, KokoroAneVariant variant) {
    const std::string sanitized = sanitizedVoiceName(name);
    if (sanitized.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + name);
    const std::string relative = (KokoroAneVariants::useVoicesSubdir(variant) ? "voices/" : "") + sanitized + ".bin";
    const fs::path file = repoDirectory / relative;
    if (present(file)) return file;
    fs::create_directories(file.parent_path());
    logger().info("Downloading voice pack '" + sanitized + "' (" + std::string(KokoroAneVariants::rawValue(variant)) + ") from HuggingFace...");
    fetchFile(KokoroAneVariants::repo(variant).subPath().value_or("") + "/" + relative, sanitized + " voice pack", file,
              "Downloaded voice pack '" + sanitized + "'");
    return file;
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory, const DownloadUtils::ProgressHandler&) {
    const fs::path folder = repoDirectory / Constants::g2pSubdir;
    fs::create_directories(folder);
    for (const auto& [local, remote] : {std::pair{Constants::g2pPinyinPhrasesFile, Constants::g2pPinyinPhrasesRemoteFile},
                                        std::pair{Constants::g2pPinyinSingleFile, Constants::g2pPinyinSingleRemoteFile}}) {
        if (present(folder / local)) continue;
        logger().info("Downloading Mandarin G2P asset '" + std::string(remote) + "' from " + std::string(remoteRepository) + "/" +
                      std::string(Constants::g2pRemoteSubdir) + "/...");
        fetchFile(std::string(Constants::g2pRemoteSubdir) + "/" + std::string(remote), "Mandarin G2P asset " + std::string(remote),
                  folder / local, "Cached " + std::string(local));
    }
    return folder;
}

std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / Constants::g2pSubdir;
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) {
        logger().warning("Could not create jieba HMM cache dir: " + created.message());
        return std::nullopt;
    }
    for (const std::string_view table : {Constants::jiebaHmmStartRemoteFile, Constants::jiebaHmmTransRemoteFile, Constants::jiebaHmmEmitRemoteFile}) {
        if (!present(folder / table)) {
            logger().info("Downloading jieba HMM asset '" + std::string(table) + "' from " + std::string(remoteRepository) + "/" +
                          std::string(Constants::g2pRemoteSubdir) + "/...");
        }
        const bool fetched = fetchOptional(folder, table, std::string(Constants::g2pRemoteSubdir), "jieba HMM asset ", [&](const std::exception& error) {
            logger().warning("Jieba HMM asset '" + std::string(table) + "' unavailable (" + error.what() + "); HMM segmentation disabled.");
        });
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
    for (const std::string_view file : {Constants::g2pwVocabRemoteFile, Constants::g2pwPolyphonicCharsRemoteFile}) {
        const bool fetched = fetchOptional(folder, file, std::string(Constants::g2pwRemoteSubdir), "Mandarin g2pW asset ", [&](const std::exception& error) {
            logger().info("g2pW asset '" + std::string(file) + "' unavailable (" + error.what() + ")" + dictOnly);
        });
        if (!fetched) return std::nullopt;
    }
    const fs::path bundle = folder / Constants::g2pwModelBundle;
    if (!present(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + dictOnly);
        return std::nullopt;
    }
    return folder;
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    try {
        const fs::path folder = modelsRoot(directory) / "kokoro";
        fs::create_directories(folder);
        const fs::path file = folder / LexiconAssetCache::fileName;
        if (present(file)) return folder;
        logger().info(std::string("Downloading ") + LexiconAssetCache::fileName + "\u2026");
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
    for (const std::string& name : ModelNames::G2P::requiredModels()) complete = complete && present(folder / name);
    if (complete) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler);
}

}  // namespace vocalith::KokoroAneResourceDownloader
