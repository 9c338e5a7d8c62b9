#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The ways a cached asset comes to harm: a copy that stopped before its first byte, one that
// stopped halfway, one that stopped after ten bytes, one whose bytes were overwritten with noise
// of the same length, or a bundle whose weights were lost while its program stayed.
enum class AssetDamage { empty, truncated, tenBytes, garbled, weightsGone };

// Damages the file (or, for weightsGone, the bundle folder) at `asset`. The noise is the same
// for every file of one length.
void damageAsset(const std::filesystem::path& asset, AssetDamage damage);

// Copies the folder `from` to `to` (created), with everything below it.
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace testsupport
