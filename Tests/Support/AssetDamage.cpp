/*
 * Harms cached assets in place for tests, and copies folders.
 */
#include "Support/AssetDamage.hpp"

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace fs = std::filesystem;

void damageAsset(const fs::path& asset, AssetDamage damage) {
    switch (damage) {
    case AssetDamage::empty: fs::resize_file(asset, 0); return;
    // Halves the length, rounding down: 1001 bytes become 500.
    case AssetDamage::truncated: fs::resize_file(asset, fs::file_size(asset) / 2); return;
    // resize_file also lengthens a shorter file to 10 bytes, padding with zeros.
    case AssetDamage::tenBytes: fs::resize_file(asset, 10); return;
    case AssetDamage::garbled: {
        std::string noise(fs::file_size(asset), '\0');
        // The fixed seed makes the noise depend only on the file's length.
        std::mt19937 random(7);
        for (char& byte : noise) byte = static_cast<char>(random());
        std::ofstream(asset, std::ios::binary | std::ios::trunc) << noise;
        return;
    }
    case AssetDamage::weightsGone:
        // remove_all returns how many entries it deleted, so zero means the bundle had no weights
        // folder.
        if (fs::remove_all(asset / "weights") == 0) throw std::logic_error(asset.string() + " has no weights to lose");
        return;
    }
}

void copyFolder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace testsupport
