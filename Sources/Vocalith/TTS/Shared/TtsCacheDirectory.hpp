#pragma once

#include <filesystem>

namespace vocalith::TtsCacheDirectory {

// The root of every synthesis asset, ~/.cache/vocalith, created when nothing is there; a
// creation failure is the file system's error.
std::filesystem::path ensure();

}  // namespace vocalith::TtsCacheDirectory
