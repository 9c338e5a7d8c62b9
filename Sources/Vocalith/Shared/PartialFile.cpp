#include "Vocalith/Shared/PartialFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace vocalith {

namespace fs = std::filesystem;

PartialFile::PartialFile(const fs::path& destination) {
    std::string name = ".";
    name += destination.filename().string();
    name += ".partial-XXXXXX";
    std::string pattern = (destination.parent_path() / name).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw fs::filesystem_error("Could not create a partial file", destination, {errno, std::generic_category()});
    ::close(fd);
    path_ = pattern;
}

PartialFile::~PartialFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

void PartialFile::moveInto(const fs::path& destination) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(destination, ignored))) fs::remove_all(destination, ignored);
    fs::rename(path_, destination);
    path_.clear();
}

}  // namespace vocalith
