#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Vocalith/Repo.hpp"

#include <filesystem>
#include <optional>

namespace vocalith::MLModelConfigurationUtils {

// The configuration every model load uses: the given compute units, low-precision GPU
// accumulation allowed, everything else at its default.
coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits);

// The default models root, or with an entry that entry's cache folder below it. Nothing is
// created on disk.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace vocalith::MLModelConfigurationUtils
