#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace vocalith {

// Exclusive hold on one repository cache folder while it is downloaded or repaired, so that two
// processes (or threads) never fill or delete the same folder at once. An advisory lock file
// beside the folders (".<folder>.lock" in the models root, kept when the folder is deleted)
// carries it across processes; the same thread may take the same lock again while holding it.
class RepositoryLock {
public:
    // Blocks until the lock is held. Creates the models root when missing.
    RepositoryLock(const std::filesystem::path& modelsRoot, std::string_view folderName);
    ~RepositoryLock();
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

    // The lock, or none when its file cannot be created because the models root is read-only
    // (or not writable to this user): a complete cache there is still usable for reading.
    static std::unique_ptr<RepositoryLock> unlessReadOnly(const std::filesystem::path& modelsRoot,
                                                          std::string_view folderName);

    static std::filesystem::path lockFile(const std::filesystem::path& modelsRoot, std::string_view folderName);

    struct Holder;

private:
    std::shared_ptr<Holder> holder_;
};

}  // namespace vocalith
