/*
 * Pairs a process-wide registry of per-file holders with an advisory flock on the lock file. The
 * constructor locks the holder's recursive mutex and opens and flocks the file only at depth zero.
 * It leaves the mutex locked until the destructor, which closes the file when depth returns to
 * zero and so drops the file lock.
 */
#include "Vocalith/RepositoryLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace vocalith {

// One lock file of this process: threads queue on the mutex, the owning thread may re-enter,
// and the file lock is taken by the first holder and dropped by the last.
struct RepositoryLock::Holder {
    std::recursive_mutex mutex;
    // Counts nested holds by the owning thread; fd is -1 while no file lock is held.
    int depth = 0;
    int fd = -1;
};

namespace {

std::mutex registryMutex;

std::shared_ptr<RepositoryLock::Holder> holderFor(const std::filesystem::path& file) {
    // Entries are never erased, so a path keeps one holder for the life of the process.
    // registryMutex guards the map only, not the holders.
    static std::map<std::filesystem::path, std::shared_ptr<RepositoryLock::Holder>> holders;
    std::lock_guard lock(registryMutex);
    auto& holder = holders[file];
    if (!holder) holder = std::make_shared<RepositoryLock::Holder>();
    return holder;
}

int lockFileDescriptor(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::filesystem::filesystem_error("Could not open lock file", file, {errno, std::generic_category()});
    // flock blocks until granted. An interrupting signal retries it, and any other failure closes
    // the descriptor before throwing.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        throw std::filesystem::filesystem_error("Could not lock", file, {error, std::generic_category()});
    }
    return fd;
}

}  // namespace

std::filesystem::path RepositoryLock::lockFile(const std::filesystem::path& modelsRoot, std::string_view folderName) {
    // Slashes become '#', so "ls-eend/ami" locks through ".ls-eend#ami.lock" directly in the
    // models root.
    std::string flat(folderName);
    for (char& c : flat) {
        if (c == '/') c = '#';
    }
    return modelsRoot / ("." + flat + ".lock");
}

RepositoryLock::RepositoryLock(const std::filesystem::path& modelsRoot, std::string_view folderName) {
    std::filesystem::create_directories(modelsRoot);
    const std::filesystem::path file = std::filesystem::absolute(lockFile(modelsRoot, folderName)).lexically_normal();
    auto holder = holderFor(file);
    std::unique_lock ownership(holder->mutex);
    if (holder->depth == 0) holder->fd = lockFileDescriptor(file);
    ++holder->depth;
    // The mutex stays locked past the constructor. If locking the file throws before this point,
    // the unique_lock still unlocks it and depth is unchanged.
    ownership.release();
    holder_ = std::move(holder);
}

std::unique_ptr<RepositoryLock> RepositoryLock::unlessReadOnly(const std::filesystem::path& modelsRoot,
                                                               std::string_view folderName) {
    try {
        return std::make_unique<RepositoryLock>(modelsRoot, folderName);
    } catch (const std::filesystem::filesystem_error& error) {
        const int code = error.code().value();
        // Only these generic error codes count as a read-only or unwritable root; any other
        // failure is rethrown.
        if (error.code().category() == std::generic_category() && (code == EROFS || code == EACCES || code == EPERM)) {
            return nullptr;
        }
        throw;
    }
}

RepositoryLock::~RepositoryLock() {
    if (--holder_->depth == 0) {
        ::close(holder_->fd);
        holder_->fd = -1;
    }
    holder_->mutex.unlock();
}

}  // namespace vocalith
