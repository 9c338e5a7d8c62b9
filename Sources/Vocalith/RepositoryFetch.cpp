/*
 * Brings hub files into the local model cache along two paths. `downloadRepo` takes the lock named
 * after the entry's folder and clears interrupted partial files. It lists the required files,
 * fetches each one absent from disk through a partial file with retry, reports byte-weighted
 * progress up to 0.5, and then checks that every required name exists. `downloadSubdirectory`
 * locks on the sub-folder path, lists with a skip predicate and mirrors the files without retry,
 * reporting progress by file count up to 1. The helpers confine directory repair to the models
 * root and guard the byte total.
 */
#include "Vocalith/RepositoryFetch.hpp"

#include "Vocalith/HubListing.hpp"
#include "Vocalith/HubRequests.hpp"
#include "Vocalith/RepositoryLock.hpp"
#include "Vocalith/Shared/PartialFile.hpp"
#include "Vocalith/Shared/PathPresence.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() { return HubRequests::logger(); }

void createEmptyFile(const fs::path& path) { std::ofstream touch(path, std::ios::binary); }

// Compares the absolute, lexically normalised paths component by component. It is true when root's
// components lead path's, so "/m/a/b" is below "/m" but "/m2" is not. Links are not resolved.
bool isAtOrBelow(const fs::path& path, const fs::path& root) {
    const fs::path a = fs::absolute(path).lexically_normal();
    const fs::path b = fs::absolute(root).lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// The path of a listed file below the entry's cache folder: a leading sub-path is dropped.
std::string localPath(const std::string& listed, const std::optional<std::string>& subPath) {
    // rfind at position 0 is a prefix test. With sub-path "optimized/ami", "optimized/ami/a/b"
    // becomes "a/b". A listed path outside the sub-path, such as an appended root file, is kept as
    // listed.
    if (subPath && listed.rfind(*subPath + "/", 0) == 0) return listed.substr(subPath->size() + 1);
    return listed;
}

// The sum of the listed sizes, refusing a sum beyond what a byte count can hold.
int64_t totalListedBytes(const std::vector<HubListedFile>& files) {
    int64_t total = 0;
    for (const HubListedFile& file : files) {
        // Negative listed sizes count as zero, and an overflowing sum throws instead of wrapping.
        if (__builtin_add_overflow(total, std::max<int64_t>(file.size, 0), &total)) {
            throw HuggingFaceDownloadError::invalidListing("", "the listed sizes add up beyond any disk");
        }
    }
    return total;
}

// The files an entry needs: those below its required names, and for a sub-folder entry the
// repository's root files that stand in for required companions it lacks.
std::vector<HubListedFile> listRequired(Repo repo, const ModelNames::NameSet& required) {
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> prefixes;
    // Each required name becomes a folder prefix ending in "/", placed under the sub-path when
    // there is one: sub-path "ANE" and name "x" list "ANE/x/".
    for (const std::string& name : required) prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
    std::vector<HubListedFile> files = HubListing::listRepository(repo, HubListing(subPath, prefixes), subPath.value_or(""));
    // Only a sub-folder entry looks to the repository root for required companions that the
    // listing did not find.
    if (subPath) {
        const auto missing = HubListing::missingCompanions(required, files);
        if (!missing.empty()) HubListing::appendRootFiles(repo, missing, files);
    }
    return files;
}

}  // namespace

void RepositoryFetch::downloadRepo(Repo repo, const fs::path& destination, const ModelNames::NameSet& required,
                                   const DownloadProgress::Handler& progressHandler) {
    const std::string folderName = repo.folderName();
    if (HubRequests::enforceOffline()) throw OfflineError::networkDisabled("downloadRepo(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const fs::path repoFolder = destination / folderName;
    fs::create_directories(repoFolder);
    const RepositoryLock lock(destination, folderName);
    // Partial files are cleared only while the lock is held. So no other downloadRepo of the same
    // folder, in this process or another, is mid-download when they are removed.
    removeLeftoverPartials(repoFolder);

    DownloadProgress::report(progressHandler, 0.0, DownloadPhase::listing());
    const std::vector<HubListedFile> files = listRequired(repo, required);
    const std::optional<std::string> subPath = repo.subPath();

    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files to download");
    const int64_t totalBytes = totalListedBytes(files);
    int64_t completedBytes = 0;

    for (int i = 0; i < count; ++i) {
        const HubListedFile& file = files[i];
        const fs::path target = repoFolder / localPath(file.path, subPath);
        // A file already present still adds its listed size to completedBytes, so later progress
        // fractions account for it.
        if (isPresentAt(target)) {
            completedBytes += std::max<int64_t>(file.size, 0);
            continue;
        }
        // Uses the models root as the boundary, so a stray file blocking a parent folder inside it
        // is replaced by a directory.
        createDirectoryRobustly(target.parent_path(), destination);
        if (file.size == 0) {
            createEmptyFile(target);
            continue;
        }
        net::ByteProgress onBytes;
        // The byte callback exists only with a handler and a positive total. It reads
        // completedBytes by reference, so it includes files finished earlier. With total 200,
        // completed 100 and 50 written, it reports 150 * 0.5 / 200 = 0.375, capped at 0.5.
        if (progressHandler && totalBytes >= 1) {
            onBytes = [&, i](int64_t written, int64_t) {
                const double fraction = static_cast<double>(completedBytes + written) * 0.5 / static_cast<double>(totalBytes);
                DownloadProgress::report(progressHandler, std::min(0.5, fraction), DownloadPhase::downloading(i, count));
            };
        }
        // Bytes are written to the partial file's path and moved onto the target only after
        // downloadFileWithRetry returns.
        PartialFile partial(target);
        HubRequests::downloadFileWithRetry(HubRequests::fileRequest(repo, file.path), file.path, partial.path(),
                                           file.size, onBytes, 4, 1.0);
        partial.moveInto(target);

        completedBytes += std::max<int64_t>(file.size, 0);
        if ((i + 1) % 10 == 0 || i + 1 == count) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        }
        // When every listed size is zero or negative, progress falls back to file count: file 3 of
        // 4 gives 3 * 0.5 / 4 = 0.375.
        const double fraction = totalBytes >= 1 ? static_cast<double>(completedBytes) * 0.5 / static_cast<double>(totalBytes)
                                                : (i + 1) * 0.5 / count;
        DownloadProgress::report(progressHandler, fraction, DownloadPhase::downloading(i + 1, count));
    }

    // Checked after the loop, so a listing that matched nothing for a name still ends in
    // modelNotFound for that name.
    for (const std::string& name : required) {
        if (!isPresentAt(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
    }
    logger().info("Downloaded all required models for " + folderName);
}

void RepositoryFetch::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& destination,
                                           const DownloadProgress::Handler& progressHandler,
                                           const SkipPredicate& shouldSkip) {
    const std::string folderName = repo.folderName();
    if (HubRequests::enforceOffline()) {
        throw OfflineError::networkDisabled("downloadSubdirectory(" + folderName + "/" + subdirectory + ")");
    }
    // The lock is named after the sub-folder path rather than the entry's folder, and no partial
    // files are cleared here.
    const RepositoryLock lock(destination, subdirectory);
    DownloadProgress::report(progressHandler, 0.0, DownloadPhase::listing());
    const std::vector<HubListedFile> files = HubListing::listSubdirectory(repo, subdirectory, shouldSkip);

    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    // An empty listing reports 1.0 at once. The loop below then never runs, so its division by
    // count never sees zero.
    DownloadProgress::report(progressHandler, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));

    for (int k = 1; k <= count; ++k) {
        const HubListedFile& file = files[k - 1];
        const fs::path target = destination / file.path;
        // Reports k / count, so 2 of 8 files gives 0.25. Files skipped as already present report
        // too.
        const auto reportDone = [&] {
            DownloadProgress::report(progressHandler, static_cast<double>(k) / count, DownloadPhase::downloading(k, count));
        };
        if (isPresentAt(target)) {
            reportDone();
            continue;
        }
        fs::create_directories(target.parent_path());
        if (file.size == 0) {
            createEmptyFile(target);
        } else {
            PartialFile partial(target);
            HubRequests::downloadFile(HubRequests::fileRequest(repo, file.path), file.path, partial.path(), file.size);
            partial.moveInto(target);
        }
        reportDone();
        if (k % 5 == 0 || k == count) {
            logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(count) + " " + subdirectory + " files");
        }
    }
    logger().info("Downloaded " + subdirectory + " from " + folderName);
}

void RepositoryFetch::createDirectoryRobustly(const fs::path& target, const fs::path& root) {
    const fs::path absoluteTarget = fs::absolute(target).lexically_normal();
    fs::path current = "/";
    // Walks the normalised absolute target down from "/" one component at a time. An existing
    // directory is passed, with links followed by status. At the first missing component,
    // create_directories makes the rest in one call. A non-directory in the way is removed and
    // replaced by an empty directory only when it lies at or below root; otherwise not_a_directory
    // is thrown.
    for (const fs::path& component : absoluteTarget.relative_path()) {
        if (component.empty()) continue;
        current /= component;
        std::error_code ignored;
        const fs::file_status status = fs::status(current, ignored);
        if (fs::is_directory(status)) continue;
        if (!fs::exists(status)) {
            fs::create_directories(absoluteTarget);
            return;
        }
        if (!isAtOrBelow(current, root)) {
            throw fs::filesystem_error("A file blocks directory creation outside the models folder", current,
                                       std::make_error_code(std::errc::not_a_directory));
        }
        logger().warning("Removing file blocking directory creation: " + current.string());
        fs::remove(current);
        fs::create_directory(current);
    }
}

void RepositoryFetch::removeLeftoverPartials(const fs::path& folder) {
    std::vector<fs::path> leftovers;
    std::error_code error;
    // A missing or unreadable folder sets error and ends the walk quietly. Matches are collected
    // first and removed afterwards, so the iteration never sees entries vanish beneath it.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") && name.find(".partial-") != std::string::npos && it->is_regular_file(error)) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& leftover : leftovers) {
        logger().info("Removing an interrupted download: " + leftover.string());
        // Removal failures are absorbed by the error code, leaving the file for a later run.
        fs::remove(leftover, error);
    }
}

}  // namespace vocalith
