/*
 * Creates a uniquely named directory under the temporary folder with mkdtemp and removes it
 * recursively on destruction; entries() lists the names it holds, sorted.
 */
#include "Support/ScratchFolder.hpp"

#include "Vocalith/Shared/Folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

ScratchFolder::ScratchFolder(std::string_view prefix) {
    std::string pattern =
        (vocalith::Folders::temporary() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` afterwards names the created folder; on
    // failure this throws with errno.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // Errors are swallowed so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport

namespace testsupport {

std::vector<std::string> ScratchFolder::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    // Sorting gives a fixed order, since the order of directory_iterator is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
