#include "Vocalith/CacheRepair.hpp"

#include "Vocalith/HubRequests.hpp"
#include "Vocalith/RepositoryLock.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

#include <algorithm>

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

// Deletes the damaged folder before the second attempt, logging how that went.
void removeDamaged(const fs::path& folder) {
    std::error_code removal;
    const auto removed = fs::remove_all(folder, removal);
    if (removal) {
        logger().warning("Failed to delete cache: " + removal.message());
        logger().info("Will attempt to overwrite during re-download");
    } else if (removed > 0) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
    }
}

}  // namespace

void CacheRepair::run(const fs::path& lockRoot, const std::string& lockName, const fs::path& damagedFolder,
                      const Attempt& attempt) {
    SystemInfo::logOnce(logger());
    // Without a lock (a read-only cache) only a complete cache loads: a download takes the lock
    // itself and fails with the file system's reason.
    const auto lock = RepositoryLock::unlessReadOnly(lockRoot, lockName);
    if (!lock) logger().info("The models folder " + lockRoot.string() + " is read-only; loading without its lock");
    bool damaged = false;
    try {
        attempt(damaged);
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
    removeDamaged(damagedFolder);
    bool damagedAgain = false;
    attempt(damagedAgain);
}

bool CacheRepair::mustFetch(const std::string& entry, const fs::path& folder, std::vector<std::string> missing,
                            const DownloadProgress::Handler& progressHandler) {
    std::sort(missing.begin(), missing.end());
    if (missing.empty()) {
        logger().info("Found " + entry + " locally, no download needed");
        DownloadProgress::report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
        return false;
    }
    if (HubRequests::enforceOffline()) {
        logger().error("Offline mode: required models missing at " + folder.string() + ": " + listNotation(missing));
        throw OfflineError::modelMissing(entry, missing);
    }
    logger().info("Models not found in cache at " + folder.string());
    return true;
}

void CacheRepair::finishFolder(const FolderLoader& finish, const fs::path& folder,
                               const DownloadProgress::Handler& progressHandler, bool& damaged) {
    if (finish) {
        damaged = true;
        finish(folder);
        damaged = false;
    }
    DownloadProgress::report(progressHandler, 1.0, DownloadPhase::compiling(""));
}

}  // namespace vocalith
