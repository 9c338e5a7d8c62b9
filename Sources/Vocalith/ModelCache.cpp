#include "Vocalith/ModelCache.hpp"

#include "Vocalith/HubRequests.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/RepositoryFetch.hpp"
#include "Vocalith/RepositoryLock.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Vocalith/Shared/PathPresence.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() { return HubRequests::logger(); }

// ["a", "b"]: the standard list notation of log lines.
std::string listNotation(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + Error::quoted(names[i]);
    return out + "]";
}

std::string formatMilliseconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Throws the file error of a bundle that cannot be loaded as it stands.
void checkBundle(const fs::path& bundle, const std::string& name) {
    if (!isPresentAt(bundle)) {
        throw ModelFileError(ModelFileError::Case::fileNoSuchFile, bundle, "Model file not found: " + name);
    }
    if (!fs::is_directory(bundle)) {
        throw ModelFileError(ModelFileError::Case::fileReadCorruptFile, bundle, "Model path is not a directory: " + name);
    }
    if (!isPresentAt(bundle / "coremldata.bin")) {
        logger().error("Missing coremldata.bin in " + name);
        throw ModelFileError(ModelFileError::Case::fileReadCorruptFile, bundle / "coremldata.bin",
                             "Missing coremldata.bin in model: " + name);
    }
}

}  // namespace

void ModelCache::loadBundles(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                             const std::optional<std::string>& variant, const DownloadProgress::Handler& progressHandler,
                             const BundleLoader& load, const FolderLoader& finish) {
    SystemInfo::logOnce(logger());
    // Without a lock (a read-only cache) only a complete cache loads: a download takes the lock
    // itself and fails with the file system's reason.
    const auto lock = RepositoryLock::unlessReadOnly(directory, repo.folderName());
    if (!lock) logger().info("The models folder " + directory.string() + " is read-only; loading without its lock");
    bool damaged = false;
    try {
        loadOnce(repo, modelNames, directory, variant, progressHandler, load, finish, damaged);
        return;
    } catch (const std::exception& error) {
        if (HubRequests::enforceOffline()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + Error::plainTextOf(error));
            throw;
        }
        // Only a damaged cache is worth deleting; a hub or network failure would delete good files.
        if (!damaged) throw;
        logger().warning("First load failed: " + Error::plainTextOf(error));
        logger().info("Deleting cache and re-downloading\u2026");
    }
    removeDamaged(directory / repo.folderName());
    bool damagedAgain = false;
    loadOnce(repo, modelNames, directory, variant, progressHandler, load, finish, damagedAgain);
}

void ModelCache::removeDamaged(const fs::path& folder) {
    std::error_code removal;
    const auto removed = fs::remove_all(folder, removal);
    if (removal) {
        logger().warning("Failed to delete cache: " + removal.message());
        logger().info("Will attempt to overwrite during re-download");
    } else if (removed > 0) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
    }
}

void ModelCache::loadOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                          const std::optional<std::string>& variant, const DownloadProgress::Handler& progressHandler,
                          const BundleLoader& load, const FolderLoader& finish, bool& damaged) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    ensurePresent(repo, modelNames, directory, variant, progressHandler);

    const fs::path folder = directory / repo.folderName();
    const size_t total = modelNames.size();
    for (size_t i = 0; i < total; ++i) {
        const std::string& name = modelNames[i];
        const fs::path bundle = folder / name;
        damaged = true;
        checkBundle(bundle, name);
        damaged = false;
        DownloadProgress::report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(total),
                                 DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        damaged = true;
        load(name, bundle);
        damaged = false;
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        logger().info("Compiled model " + name + " in " + formatMilliseconds(elapsed.count()) + " ms :: " +
                      SystemInfo::summary());
    }
    if (finish) {
        damaged = true;
        finish(folder);
        damaged = false;
    }
    DownloadProgress::report(progressHandler, 1.0, DownloadPhase::compiling(""));
}

void ModelCache::ensurePresent(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                               const std::optional<std::string>& variant,
                               const DownloadProgress::Handler& progressHandler) {
    const std::string folderName = repo.folderName();
    const fs::path folder = directory / folderName;
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNames::NameSet additional;
    for (const std::string& name : modelNames) {
        if (!required.contains(name)) additional.insert(name);
    }
    std::vector<std::string> missing;
    for (const ModelNames::NameSet* names : std::initializer_list<const ModelNames::NameSet*>{&required, &additional}) {
        for (const std::string& name : *names) {
            if (!isPresentAt(folder / name)) missing.push_back(name);
        }
    }
    std::sort(missing.begin(), missing.end());

    if (missing.empty()) {
        logger().info("Found " + folderName + " locally, no download needed");
        DownloadProgress::report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    } else if (HubRequests::enforceOffline()) {
        logger().error("Offline mode: required models missing at " + folder.string() + ": " + listNotation(missing));
        throw OfflineError::modelMissing(folderName, missing);
    } else {
        logger().info("Models not found in cache at " + folder.string());
        ModelNames::NameSet wanted = required;
        wanted.insert(additional.begin(), additional.end());
        RepositoryFetch::downloadRepo(repo, directory, wanted, progressHandler);
    }
}

void ModelCache::clear(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    fs::remove_all(directory / repo.folderName(), ignored);
}

void ModelCache::clearAll() {
    std::error_code ignored;
    fs::remove_all(Folders::applicationSupport() / "Vocalith" / "Models", ignored);
    fs::remove_all(Folders::cacheRoot(), ignored);
    logger().info("All model caches cleared");
}

}  // namespace vocalith
