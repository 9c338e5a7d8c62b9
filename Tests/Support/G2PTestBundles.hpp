#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// Tiny grapheme-to-phoneme bundles and vocabularies for the synthesis front end, with the real
// feature names and types and flexible sequence lengths.
//
// English pair: the encoder passes "input_ids" on as floats ("encoder_hidden_states"
// [1, L, 1]); the decoder, at each position j, scores id v by −(v − x)², x being the encoder's
// id at position_ids[j] − 1 (clamped to the last), so greedy decoding copies the word's ids
// until the end id. Its input is checked: a "decoder_input_ids" entry that is not the encoder's
// id at position_ids[j] − 2, or a "causal_mask" not −10000 exactly above its diagonal and 0
// elsewhere, moves x off the right id.
//
// Multilingual pair: the encoder passes "input_ids" times "attention_mask" on
// ("last_hidden_state" [1, L, 1]); the decoder emits the encoder's id at position j of its
// input (the end id 1 past the last), so decoding yields the UTF-8 bytes of prefix + word.
class G2PTestBundles {
public:
    enum class Behaviour { copy, endAtOnce, neverEnd, logitsWithoutDimensions };

    // The English vocabulary of `writeEnglishVocabulary`: graphemes c, a, t, ü and phoneme texts
    // for their ids; "bos"/"eos"/"unk" at 1, 2, 3.
    static const std::map<std::string, int>& englishGraphemes();
    static constexpr int englishClasses = 16;
    static constexpr int neverEndingToken = 9;  // id the never-ending English decoder repeats ("ŋ")

    static void writeEnglishEncoder(const std::filesystem::path& bundle);
    static void writeEnglishDecoder(const std::filesystem::path& bundle, Behaviour behaviour = Behaviour::copy);
    static void writeEnglishVocabulary(const std::filesystem::path& file);
    // The two bundles and the vocabulary under their published names.
    static void writeEnglishFolder(const std::filesystem::path& folder, Behaviour behaviour = Behaviour::copy);

    static constexpr int multilingualClasses = 262;
    static constexpr int neverEndingByte = 'a';
    static void writeMultilingualFolder(const std::filesystem::path& folder, Behaviour behaviour = Behaviour::copy);
};

}  // namespace testsupport
