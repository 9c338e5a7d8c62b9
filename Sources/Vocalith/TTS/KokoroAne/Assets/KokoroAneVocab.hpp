#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// Kokoro's phoneme vocabulary ("vocab.json"): one character (grapheme cluster) to its id.
class KokoroAneVocab {
public:
    using Map = std::unordered_map<std::string, int32_t>;

    explicit KokoroAneVocab(Map map) : map_(std::move(map)) {}

    // Members whose name is one character and whose value is an integral number; others are
    // skipped. Throws KokoroAneError (vocabMissing, vocabParseFailed, also for an id outside
    // 32 bits), the file reader's or the JSON parser's error.
    static KokoroAneVocab load(const std::filesystem::path& url);

    // The boundary id, the ids of the characters the map has (others dropped), the boundary
    // id; KokoroAneError.phonemeSequenceTooLong beyond 510 characters.
    std::vector<int32_t> encode(std::string_view phonemes) const;

    const Map& map() const noexcept { return map_; }

private:
    Map map_;
};

}  // namespace vocalith
