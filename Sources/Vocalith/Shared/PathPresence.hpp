#pragma once

#include <filesystem>
#include <system_error>

namespace vocalith {

// Whether anything stands at `path`: a file, a folder or a link, even one whose target is gone.
// A cache check must see a dangling link too, or it would try to write through it.
inline bool isPresentAt(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace vocalith
