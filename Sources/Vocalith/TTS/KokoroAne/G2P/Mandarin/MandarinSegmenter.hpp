#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vocalith {

// The Mandarin pipeline's cut of normalised text into pieces: custom-lexicon words first, then
// the longest dictionary phrase at each position, and runs of other Chinese characters cut by the
// HMM (when present) and read character by character. Polyphones read on their own are recorded
// as targets for the g2pW model.
struct MandarinSegmenter {
    MandarinSegmenter() = delete;

    struct Segment {
        enum class Kind {
            pinyin,            // toned dictionary readings of `source`'s characters
            syllables,         // syllables given by the custom lexicon, or a decided polyphone
            punctuation,       // one allowed punctuation character or space
            literal,           // text passed through unchanged
            bopomofoOverride,  // a finished reading that replaces a character's
        };
        // Where readings and syllables come from: erhua joins only the text's own suffix 儿.
        enum class Origin { single, phrase, lexicon };

        Kind kind = Kind::literal;
        Origin origin = Origin::single;
        std::vector<std::string> readings;
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
        std::string text;    // punctuation, literal or override
        std::string source;  // the characters read (pinyin segments and decided polyphones)
        size_t hanziCount = 0;
        // The characters of the text the segment stands for, so that a reading finds its
        // character's position; a custom word's first segment carries the whole word's.
        size_t charCount = 0;
    };

    struct PolyphoneTarget {
        size_t segmentIdx;  // a one-character pinyin segment
        size_t charPos;     // the character's position in the text
    };

    struct Result {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    static Result segment(const std::vector<std::string>& chars, const MandarinPinyinDict& dict, const MandarinJiebaHmm* jiebaHmm,
                          const MandarinCustomLexicon& lexicon);
};

}  // namespace vocalith
