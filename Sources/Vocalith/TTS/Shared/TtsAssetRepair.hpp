#pragma once

#include "Vocalith/CacheRepair.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Synthesis assets loaded through the model cache's repair road: presence is judged by what the
// runtime reads, and a load failing on a damaged file or bundle deletes exactly that one and
// fetches it again once, under the lock of the folder or file the caller names.
namespace vocalith::TtsAssetRepair {

// Called by a load with the file or bundle it is about to read: the one deleted when it fails.
using Reading = std::function<void(const std::filesystem::path& asset)>;

// A regular file (or a link to one) holding at least one byte.
bool isUsableFile(const std::filesystem::path& file);
// A compiled bundle holding what the runtime loads: "coremldata.bin", "model.mil" and every
// weight file the program names, none of them empty.
bool isUsableBundle(const std::filesystem::path& bundle);
// A bundle (a name ending in ".mlmodelc") judged as one, any other folder by its presence, a
// file as a usable file.
bool isUsable(const std::filesystem::path& asset);
// The names below `folder` that are not usable.
std::vector<std::string> unusable(const std::filesystem::path& folder, const std::vector<std::string>& names);

// Runs `ensure()` (making the assets present) and then `load(reading)` under the lock of
// `lockName` in `lockRoot`. When the load fails, and offline mode does not forbid it, the asset
// last passed to `reading` is deleted and both run once more; the second failure is thrown.
// Failures of `ensure()` (hub, network, offline) are thrown with the cache left as it is.
template <typename Ensure, typename Load>
auto load(const std::filesystem::path& lockRoot, const std::string& lockName, Ensure&& ensure, Load&& load)
    -> std::invoke_result_t<Load&, const Reading&> {
    using Value = std::invoke_result_t<Load&, const Reading&>;
    std::filesystem::path damaged = lockRoot / lockName;
    // CacheRepair reads `damaged` only once the first attempt has failed: by then it names the
    // asset that attempt was reading.
    const auto attempt = [&](bool& isDamaged) {
        ensure();
        const Reading reading = [&](const std::filesystem::path& asset) {
            damaged = asset;
            isDamaged = true;
        };
        return load(reading);
    };
    if constexpr (std::is_void_v<Value>) {
        CacheRepair::run(lockRoot, lockName, damaged, attempt);
    } else {
        std::optional<Value> value;
        CacheRepair::run(lockRoot, lockName, damaged, [&](bool& isDamaged) { value.emplace(attempt(isDamaged)); });
        return std::move(*value);
    }
}

// One file (or bundle) fetched on its own, `relative` below `folder`: `fetch()` runs when it is
// not usable (offline mode refuses with the hub client's error naming it), `read(file)` reads
// it; a failing read deletes the file alone and fetches it once more, under a lock in `folder`.
template <typename Fetch, typename Read>
auto loadAlone(const std::filesystem::path& folder, const std::string& relative, Fetch&& fetch, Read&& read)
    -> std::invoke_result_t<Read&, const std::filesystem::path&> {
    const std::filesystem::path file = folder / relative;
    return load(
        folder, relative,
        [&] {
            const std::string name = file.filename().string();
            if (CacheRepair::mustFetch(name, file.parent_path(), unusable(file.parent_path(), {name}), {})) fetch();
        },
        [&](const Reading& reading) {
            reading(file);
            return read(file);
        });
}

}  // namespace vocalith::TtsAssetRepair
