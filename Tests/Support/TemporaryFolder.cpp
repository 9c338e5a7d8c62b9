/*
 * Creates a uniquely named folder under the temporary folder with mkdtemp and removes it
 * recursively on destruction, ignoring any removal error.
 */
#include "Support/TemporaryFolder.hpp"

#include "Vocalith/Shared/Folders.hpp"

#include <cerrno>
#include <stdlib.h>
#include <system_error>

namespace vocalith::testing {

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (Folders::temporary() / "vocalith-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace vocalith::testing
