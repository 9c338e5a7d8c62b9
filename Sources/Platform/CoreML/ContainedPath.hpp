#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace coreml {

// Where a path named inside a model's own files lands: `relative` below `base`, a folder of
// `root` (the bundle or package). Absent when the path as written climbs out, or when it or a
// link on its way (one of root's own folders included) resolves outside `root`, so that a
// downloaded model never reads a file elsewhere on the machine; a link that stays inside is
// followed. Throws MLModelError (io) when the path cannot be resolved.
std::optional<std::filesystem::path> containedPath(const std::filesystem::path& root, const std::filesystem::path& base,
                                                   std::string_view relative);

}  // namespace coreml
