#pragma once

#include "Vocalith/Shared/AppLogger.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vocalith::TtsAssetFetch {

// Fetches one file of a hub repository to `destination`, written atomically, and returns its
// byte count. It goes through the hub client's request path, so offline mode refuses it with
// the hub client's error; a status outside 200…299 fails with AssetDownloader::Error and
// writes nothing.
std::size_t fetchFile(std::string_view repository, const std::string& remotePath, const std::string& description,
                      const std::filesystem::path& destination, const AppLogger& logger);

}  // namespace vocalith::TtsAssetFetch
