#pragma once

#include "Vocalith/DownloadProgress.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vocalith {

// The steps the model cache's roads share (a whole repository's folder, or one published
// sub-folder of it): the verdict on what is missing, the family's own finish step over the
// folder, and one repair of a damaged cache under the repository lock. All members are static.
class CacheRepair {
public:
    // One load of the cache; it sets `damaged` while the cached files themselves are at stake.
    using Attempt = std::function<void(bool& damaged)>;
    // Loads what else a folder holds (vocabulary, metadata); anything it throws counts as damage.
    using FolderLoader = std::function<void(const std::filesystem::path& folder)>;

    CacheRepair() = delete;

    // Runs `attempt` holding the lock of `lockName` in `lockRoot` (none where the root is
    // read-only). When it fails with `damaged` set, and offline mode does not forbid it, deletes
    // `damagedFolder` and runs it once more; other failures (hub, network) leave the cache as it is.
    // `damagedFolder` is read only after the first attempt failed, so an attempt may point it at
    // the very file or bundle it found damaged.
    static void run(const std::filesystem::path& lockRoot, const std::string& lockName,
                    const std::filesystem::path& damagedFolder, const Attempt& attempt);

    // Whether the `missing` names of `folder` must be fetched: with none missing the folder is
    // reported found (progress 0.5); offline, the missing names are refused (OfflineError naming
    // `entry`); otherwise true.
    static bool mustFetch(const std::string& entry, const std::filesystem::path& folder, std::vector<std::string> missing,
                          const DownloadProgress::Handler& progressHandler);

    // `finish` (when given) over the folder, a failure counting as damage; then progress 1.
    static void finishFolder(const FolderLoader& finish, const std::filesystem::path& folder,
                             const DownloadProgress::Handler& progressHandler, bool& damaged);
};

}  // namespace vocalith
