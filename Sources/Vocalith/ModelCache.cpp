/*
 * Makes sure a repository's model bundles are on disk, then checks and loads each one.
 * `loadBundles` wraps a single `loadOnce` pass in `CacheRepair::run` and shares a `damaged` flag
 * with it. `loadOnce` first calls `ensurePresent`, which downloads the repository only when
 * `CacheRepair::mustFetch` says so. It then validates and loads the bundles in order, and finally
 * hands the folder to `CacheRepair::finishFolder`. `clear` and `clearAll` remove cache folders and
 * ignore failures.
 */
#include "Vocalith/ModelCache.hpp"

#include "Vocalith/CacheRepair.hpp"
#include "Vocalith/HubRequests.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/RepositoryFetch.hpp"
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

// Shares the hub client's log category.
const AppLogger& logger() { return HubRequests::logger(); }

std::string formatMilliseconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Throws the file error of a bundle that cannot be loaded as it stands.
void checkBundle(const fs::path& bundle, const std::string& name) {
    // The checks run in order: existence, then directory, then "coremldata.bin". The first failure
    // decides which error case is thrown.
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
    // The lambda gets `damaged` from `CacheRepair::run`, and `loadOnce` sets it around each bundle
    // check and load.
    CacheRepair::run(directory, repo.folderName(), directory / repo.folderName(), [&](bool& damaged) {
        loadOnce(repo, modelNames, directory, variant, progressHandler, load, finish, damaged);
    });
}

void ModelCache::loadOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                          const std::optional<std::string>& variant, const DownloadProgress::Handler& progressHandler,
                          const BundleLoader& load, const FolderLoader& finish, bool& damaged) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    ensurePresent(repo, modelNames, directory, variant, progressHandler);

    const fs::path folder = directory / repo.folderName();
    const size_t total = modelNames.size();
    // An empty `modelNames` loads nothing and goes straight to `finishFolder`.
    for (size_t i = 0; i < total; ++i) {
        const std::string& name = modelNames[i];
        const fs::path bundle = folder / name;
        // `damaged` stays true only while a bundle is checked or loaded, so an exception thrown
        // there leaves it true. A failure in `ensurePresent` leaves it as the caller passed it in.
        damaged = true;
        checkBundle(bundle, name);
        damaged = false;
        // Compiling fills the second half of the progress range, reported before each load. For
        // example, with four bundles, the second (i = 1) reports 0.5 + 0.5 × 1/4 = 0.625.
        DownloadProgress::report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(total),
                                 DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        damaged = true;
        load(name, bundle);
        damaged = false;
        // A steady clock, so wall-clock changes do not distort the time logged.
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        logger().info("Compiled model " + name + " in " + formatMilliseconds(elapsed.count()) + " ms :: " +
                      SystemInfo::summary());
    }
    CacheRepair::finishFolder(finish, folder, progressHandler, damaged);
}

void ModelCache::ensurePresent(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                               const std::optional<std::string>& variant,
                               const DownloadProgress::Handler& progressHandler) {
    const std::string folderName = repo.folderName();
    const fs::path folder = directory / folderName;
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNames::NameSet additional;
    // `additional` holds only the caller's names that are not already required, so no name is
    // checked or requested twice.
    for (const std::string& name : modelNames) {
        if (!required.contains(name)) additional.insert(name);
    }
    std::vector<std::string> missing;
    // Missing names are listed required first, then additional, each group in its set's order.
    for (const ModelNames::NameSet* names : std::initializer_list<const ModelNames::NameSet*>{&required, &additional}) {
        for (const std::string& name : *names) {
            if (!isPresentAt(folder / name)) missing.push_back(name);
        }
    }
    if (CacheRepair::mustFetch(folderName, folder, std::move(missing), progressHandler)) {
        // The fetch asks for every wanted name, present or missing, as the union of both sets.
        ModelNames::NameSet wanted = required;
        wanted.insert(additional.begin(), additional.end());
        RepositoryFetch::downloadRepo(repo, directory, wanted, progressHandler);
    }
}

void ModelCache::clear(Repo repo, const fs::path& directory) {
    // A missing folder or a failed removal is ignored.
    std::error_code ignored;
    fs::remove_all(directory / repo.folderName(), ignored);
}

void ModelCache::clearAll() {
    std::error_code ignored;
    // Both the application-support model folder and the cache root are removed, and a failure in
    // one does not stop the other.
    fs::remove_all(Folders::applicationSupport() / "Vocalith" / "Models", ignored);
    fs::remove_all(Folders::cacheRoot(), ignored);
    logger().info("All model caches cleared");
}

}  // namespace vocalith
