#include "Vocalith/Shared/UserFileWriter.hpp"

#include "Vocalith/Shared/PartialFile.hpp"

#include <system_error>

namespace vocalith::UserFileWriter {

namespace fs = std::filesystem;

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int maxLinks = 40;

// The file a path names once the links at it are followed: a relative link target counts from
// the link's folder, and a dangling link names the file to create.
fs::path linkTarget(const fs::path& destination) {
    fs::path path = destination;
    for (int followed = 0; followed < maxLinks; ++followed) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const fs::path target = fs::read_symlink(path);
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    throw fs::filesystem_error("Too many symbolic links", destination, std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace

void write(const fs::path& destination, std::string_view bytes) {
    // The rename replaces the file the caller's link points to, never the link itself.
    const fs::path target = linkTarget(destination);
    std::error_code ec;
    const fs::file_status existing = fs::status(target, ec);
    if (fs::is_directory(existing))
        throw fs::filesystem_error("Cannot write a file over a folder", destination, std::make_error_code(std::errc::is_a_directory));
    PartialFile partial(target, PartialFile::Access::userFile);
    partial.write(bytes);
    if (fs::is_regular_file(existing)) fs::permissions(partial.path(), existing.permissions(), fs::perm_options::replace);
    partial.renameOnto(target);
}

}  // namespace vocalith::UserFileWriter
