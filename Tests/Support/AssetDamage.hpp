#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The ways a cached asset comes to harm: a copy that stopped before its first byte, one that
// stopped halfway, or a bundle whose weights were lost while its program stayed.
enum class AssetDamage { empty, truncated, weightsGone };

// Damages the file (or, for weightsGone, the bundle folder) at `asset`.
void damageAsset(const std::filesystem::path& asset, AssetDamage damage);

// Copies the folder `from` to `to` (created), with everything below it.
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace testsupport
