#pragma once

#include <filesystem>

namespace vocalith {

// A private, uniquely named file beside a destination that a download or write fills before it
// is renamed into place, so the destination never holds a partial file. Removed on destruction
// unless it was moved into place.
class PartialFile {
public:
    explicit PartialFile(const std::filesystem::path& destination);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Replaces whatever stands at the destination (a folder included) by an atomic rename.
    void moveInto(const std::filesystem::path& destination);

private:
    std::filesystem::path path_;
};

}  // namespace vocalith
