/*
 * Returns the cache root from Folders, first creating it and any missing parents; a creation
 * failure throws from create_directories.
 */
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include "Vocalith/Shared/Folders.hpp"

namespace vocalith::TtsCacheDirectory {

std::filesystem::path ensure() {
    const std::filesystem::path root = Folders::cacheRoot();
    if (!std::filesystem::exists(root)) std::filesystem::create_directories(root);
    return root;
}

}  // namespace vocalith::TtsCacheDirectory
