#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Mandarin text to the phoneme string of the Kokoro Mandarin model: numbers written out,
// punctuation folded, words found by the custom lexicon, the phrase dictionary and the HMM
// segmenter, polyphones re-decided by the g2pW model, then erhua, tone sandhi and the bopomofo
// encoding. Per syllable an initial, a final, "ㄦ" for erhua and the tone digit; punctuation,
// spaces and text without a reading stay in place. One pipeline may serve concurrent calls.
class MandarinG2P {
public:
    // The dictionary is required; the segmenter and the polyphone model are optional.
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, std::shared_ptr<const MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    // KokoroAneError.inputProcessingFailed when nothing is left after normalisation ("(empty
    // input)") or nothing comes out. A failing g2pW model only costs its decisions.
    std::string phonemize(std::string_view text) const;

    // True when any scalar is a CJK ideograph (U+4E00–9FFF, U+3400–4DBF, U+F900–FAFF,
    // U+20000–2FA1F, U+30000–3134F) or U+3007.
    static bool looksLikeHanzi(std::string_view text);
    // Full-width punctuation as ASCII, corner brackets as curly double quotes, every run of white
    // space as one space, trimmed.
    static std::string normalizeText(std::string_view text);

    // The user lexicon is swapped whole: a call in progress keeps the one it began with.
    std::shared_ptr<const MandarinCustomLexicon> customLexicon() const;
    void setCustomLexicon(MandarinCustomLexicon lexicon);

    const MandarinPinyinDict& dict() const noexcept { return dict_; }
    bool hasJiebaHmm() const noexcept { return jiebaHmm_.has_value(); }
    bool hasG2pw() const noexcept { return g2pw_ != nullptr; }

private:
    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    mutable std::mutex lexiconMutex_;
    std::shared_ptr<const MandarinCustomLexicon> customLexicon_;
};

}  // namespace vocalith
