/*
 * Loads a voice's style table from raw float bytes, checks its size and every value's magnitude at
 * construction, and splits one row per phoneme count into two halves. load reads the file, copies
 * its bytes into native floats (the static_assert ties that to little-endian) and passes them to
 * the constructor. A pack built either way has therefore passed the same checks, and slice only
 * indexes into storage that is already validated.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"

#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace vocalith {

namespace {

constexpr int64_t rows = KokoroAneConstants::voicePackRows;
constexpr int64_t cols = KokoroAneConstants::voicePackCols;
// The exact float count a pack must hold. The constructor refuses any other size, so slice can
// index any clamped row without checking bounds.
constexpr int64_t elements = rows * cols;

static_assert(std::endian::native == std::endian::little, "voice packs are little-endian floats");

}  // namespace

std::string KokoroAneVoicePack::styleRangeText() {
    return "style values must be finite and within ±" + StringUtils::shortestDecimal(KokoroAneConstants::maxStyleMagnitude);
}

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (static_cast<int64_t>(storage_.size()) != elements) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(elements) + " fp32 elements, got " + std::to_string(storage_.size()));
    }
    // A style the stages cannot hold spreads through every stage and comes out as NaN audio.
    if (const std::optional<size_t> bad = SampleRange::firstOutside(storage_, KokoroAneConstants::maxStyleMagnitude)) {
        // The flat index is split back into row and column for the message: with 256 columns,
        // index 600 is element 88 of row 2.
        const auto index = static_cast<int64_t>(*bad);
        throw KokoroAneError::invalidVoicePack("element " + std::to_string(index % cols) + " of row " + std::to_string(index / cols) + " is " +
                                               StringUtils::shortestDecimal(storage_[*bad]) + "; " + styleRangeText());
    }
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& url) {
    if (!std::filesystem::exists(url)) throw KokoroAneError::voicePackMissing(url);
    const std::string bytes = FileContents::read(url);
    // A partial float at the end means the file is not raw fp32. Checking this first also matters
    // because the division below would silently drop the leftover bytes.
    if (bytes.size() % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) + " is not a multiple of sizeof(Float)=4");
    }
    std::vector<float> storage(bytes.size() / sizeof(float));
    // An empty vector has no storage to copy into, and memcpy to null is undefined even for zero bytes.
    if (!storage.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
    return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack::Styles KokoroAneVoicePack::slice(int64_t phonemeCount) const {
    // Phoneme count n selects row n − 1. Counts of zero or less take the first row, and counts
    // past the table take the last: 0 → row 0, 600 → row rows − 1.
    const int64_t row = std::clamp<int64_t>(phonemeCount - 1, 0, rows - 1);
    const auto start = storage_.begin() + row * cols;
    const int64_t half = cols / 2;
    // The braces follow the members of Styles, not the order in the row. styleS gets the second
    // half and styleTimbre the first half.
    return {std::vector<float>(start + half, start + cols), std::vector<float>(start, start + half)};
}

}  // namespace vocalith
