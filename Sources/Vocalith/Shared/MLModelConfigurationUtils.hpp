#pragma once

#include "Vocalith/Repo.hpp"

#include <filesystem>
#include <optional>

namespace vocalith::MLModelConfigurationUtils {

// The default models root, or with an entry that entry's cache folder below it. Nothing is
// created on disk.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace vocalith::MLModelConfigurationUtils
