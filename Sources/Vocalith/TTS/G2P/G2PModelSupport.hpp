#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the English and the multilingual grapheme-to-phoneme models share: their input rows,
// their predictions with the model's own error, greedy picks from the logits, the CI rule and
// the repair of their files.
namespace vocalith::G2PModelSupport {

// Throws the calling model's prediction error.
using Failure = std::function<void()>;
// Makes a model's files present in its folder: the engine's downloader.
using Fetch = std::function<void()>;

// Where a model's files are, asked only when they are to be read: a loaded model touches no folder.
using Folder = std::function<std::filesystem::path()>;

// Makes `loaded` hold what `read(folder(), reading)` gives unless it already does; the caller
// holds the model's lock. Nothing is repaired: a failure is thrown as it is.
template <typename Loaded, typename Read>
void loadUnlessLoaded(std::optional<Loaded>& loaded, const Folder& folder, const Read& read) {
    if (!loaded) loaded = read(folder(), [](const std::filesystem::path&) {});
}

// Makes `loaded` hold what `read(folder(), reading)` gives unless it already does. Without
// `fetch` as loadUnlessLoaded under `mutex`. With it, `fetch` and then `read` run under the lock of
// the folder in its parent, with `mutex` held only to look at and to install `loaded`, so a
// download waiting on another process holds up no word of the engines sharing the model; a file
// that fails to load is deleted, and both run once more (not offline); the second failure is thrown.
template <typename Loaded, typename Read>
void ensureLoaded(const Folder& folder, const Fetch& fetch, std::mutex& mutex, std::optional<Loaded>& loaded, const Read& read) {
    if (!fetch) {
        const std::lock_guard lock(mutex);
        loadUnlessLoaded(loaded, folder, read);
        return;
    }
    const std::filesystem::path place = folder();
    TtsAssetRepair::load(place.parent_path(), place.filename().string(), fetch, [&](const TtsAssetRepair::Reading& reading) {
        {
            const std::lock_guard lock(mutex);
            if (loaded) return;
        }
        Loaded fresh = read(place, reading);
        const std::lock_guard lock(mutex);
        if (!loaded) loaded = std::move(fresh);
    });
}

// Runs `load`. A failure is rethrown, unless the environment holds CI (any value): then
// `warning` is logged and the result is false.
bool loadUnlessCI(const std::function<void()>& load, const AppLogger& logger, const std::string& warning);

inline bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// A new int32 array [1, n] of the values.
coreml::MLMultiArrayPtr int32Row(const std::vector<int32_t>& values);

// The named array output of a prediction; a failed prediction or a missing output calls `fail`
// (the underlying error is dropped).
coreml::MLFeatureValue predictedArray(const coreml::MLModel& model, const coreml::MLFeatureProvider& input,
                                      const std::string& output, const Failure& fail);

// Runs the decoder and picks, at position n − 1 of its "logits" read as [1, n, V], the first
// index of the largest value (0 when V is 0). Logits without dimensions, or too few of them for
// n positions, call `fail` after an error line.
int32_t lastPositionArgmax(const coreml::MLModel& decoder, const coreml::MLFeatureProvider& input, int64_t n,
                           const AppLogger& logger, const Failure& fail);

}  // namespace vocalith::G2PModelSupport
