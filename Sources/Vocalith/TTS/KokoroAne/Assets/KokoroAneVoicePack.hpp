#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vocalith {

// One Kokoro voice: a 256-float style row for every phoneme count from 1 to 510, read from
// "<voice>.bin" (raw little-endian fp32, no header).
class KokoroAneVoicePack {
public:
    struct Styles {
        std::vector<float> styleS;       // prosody: the row's second half
        std::vector<float> styleTimbre;  // timbre: the row's first half
    };

    // KokoroAneError.invalidVoicePack unless `storage` holds 510 × 256 finite floats within
    // ±maxStyleMagnitude.
    explicit KokoroAneVoicePack(std::vector<float> storage);
    // KokoroAneError (voicePackMissing, invalidVoicePack) or the file reader's error.
    static KokoroAneVoicePack load(const std::filesystem::path& url);

    // The row of phoneme count n (row n − 1, clamped to the table).
    Styles slice(int64_t phonemeCount) const;
    const std::vector<float>& storage() const noexcept { return storage_; }

    // What a style value must be, as the refusals of one say it.
    static std::string styleRangeText();

private:
    std::vector<float> storage_;
};

}  // namespace vocalith
