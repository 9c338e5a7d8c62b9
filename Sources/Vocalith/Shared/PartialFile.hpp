#pragma once

#include <filesystem>
#include <string_view>

namespace vocalith {

// A uniquely named file beside a destination that a download or write fills before it is renamed
// into place, so the destination never holds a partial file. Removed on destruction unless it
// was moved into place.
class PartialFile {
public:
    // `cacheFile`: readable by the owner only. `userFile`: the mode a plain create would give
    // (0666 less the umask, default ACLs applied), for files a caller names.
    enum class Access { cacheFile, userFile };

    explicit PartialFile(const std::filesystem::path& destination, Access access = Access::cacheFile);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Replaces the file's content by `bytes` and flushes it to the disk, through the descriptor
    // that created the file: a file swapped in at its name meanwhile is never written.
    void write(std::string_view bytes) const;

    // Replaces whatever stands at the destination (a folder included) by an atomic rename; for
    // cache files only, whose folder-shaped damage is repaired this way.
    void moveInto(const std::filesystem::path& destination);

    // Renames the file onto `destination`; a folder standing there is refused, never removed.
    void renameOnto(const std::filesystem::path& destination);

private:
    // Set while `path_` is made, so declared first.
    int descriptor_ = -1;
    std::filesystem::path path_;
};

}  // namespace vocalith
