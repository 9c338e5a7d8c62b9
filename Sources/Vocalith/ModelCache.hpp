#pragma once

#include "Vocalith/DownloadProgress.hpp"
#include "Vocalith/Repo.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The last step of the hub client's road: an entry's cache folder below the models root. It
// checks that the entry's files are present, has `RepositoryFetch` download them when they are
// not, loads the requested bundles, and repairs a damaged cache by deleting the entry's folder
// and doing everything once more. All members are static.
class ModelCache {
public:
    // Loads one bundle; anything it throws counts as a damaged bundle.
    using BundleLoader = std::function<void(const std::string& name, const std::filesystem::path& bundle)>;
    // Loads what else the entry's folder holds (vocabulary, metadata); anything it throws counts
    // as a damaged cache.
    using FolderLoader = std::function<void(const std::filesystem::path& folder)>;

    ModelCache() = delete;

    // Makes sure the entry's files are cached (downloading them when missing), loads each
    // requested bundle in order and then runs `finish`, when given, over the entry's folder;
    // progress runs from 0.5 to 1. The repository's lock is held throughout, so a concurrent load
    // waits for this one's download. A damaged bundle (missing, not a folder, without
    // "coremldata.bin", or failing to load) or a failing `finish` makes the entry's folder be
    // deleted and everything done once more; other failures (hub, network, offline mode) are
    // rethrown with the cache left as it is.
    static void loadBundles(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                            const std::optional<std::string>& variant, const DownloadProgress::Handler& progressHandler,
                            const BundleLoader& load, const FolderLoader& finish = {});

    static void clear(Repo repo, const std::filesystem::path& directory);
    static void clearAll();

private:
    // One attempt without repair; `damaged` tells whether its failure lies in the cached files.
    static void loadOnce(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                         const std::optional<std::string>& variant, const DownloadProgress::Handler& progressHandler,
                         const BundleLoader& load, const FolderLoader& finish, bool& damaged);
    // Downloads the entry when any of its required or requested names is missing from `folder`.
    static void ensurePresent(Repo repo, const std::vector<std::string>& modelNames,
                              const std::filesystem::path& directory, const std::optional<std::string>& variant,
                              const DownloadProgress::Handler& progressHandler);
};

}  // namespace vocalith
