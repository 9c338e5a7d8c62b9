#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinSegmenter.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Segment = MandarinSegmenter::Segment;

const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

const std::unordered_map<std::string_view, std::string_view>& foldedPunctuation() {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"}, {"（", "("}, {"）", ")"},
        {"／", "/"}, {"「", "\u201C"}, {"『", "\u201C"}, {"」", "\u201D"}, {"』", "\u201D"},
    };
    return table;
}

bool startsWithWhiteSpace(const std::string& character) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(character.data());
    int32_t offset = 0;
    UChar32 c;
    U8_NEXT(bytes, offset, static_cast<int32_t>(character.size()), c);
    return c >= 0 && StringUtils::isWhiteSpace(static_cast<char32_t>(c));
}

// Erhua joins only a suffix 儿 (or its traditional form 兒): the text's 儿 read on its own (or
// neutral inside a phrase), or a neutral "er" of a custom word; 二, 耳, 而 and 女儿 keep their
// syllable.
bool isErSuffix(Segment::Origin origin, std::string_view source, const Syllable& syllable) {
    if (syllable.base != "er") return false;
    const bool suffixCharacter = source == "儿" || source == "兒";
    switch (origin) {
    case Segment::Origin::lexicon: return syllable.tone == 5;
    case Segment::Origin::phrase: return suffixCharacter && syllable.tone == 5;
    case Segment::Origin::single: return suffixCharacter;
    }
    return false;
}

// The output string and the syllables not yet written, which erhua and sandhi treat as one run.
class Assembly {
public:
    void add(Syllable syllable, bool erSuffix) {
        pending_.push_back(std::move(syllable));
        erSuffix_.push_back(erSuffix);
    }

    void append(const std::string& text) {
        flush();
        out_ += text;
    }

    void flush() {
        if (pending_.empty()) return;
        MandarinErhua::merge(pending_, erSuffix_);
        MandarinToneSandhi::apply(pending_);
        for (const Syllable& syllable : pending_) {
            if (const std::optional<std::string> symbols = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                out_ += *symbols;
            } else {
                logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base + std::to_string(syllable.tone) + "'");
            }
        }
        pending_.clear();
        erSuffix_.clear();
    }

    std::string finish() {
        flush();
        return std::move(out_);
    }

private:
    std::string out_;
    std::vector<Syllable> pending_;
    std::vector<bool> erSuffix_;
};

// The character a reading of a pinyin segment belongs to (empty past the characters).
std::string sourceCharacter(const Segment& segment, size_t reading) {
    if (segment.hanziCount == 1) return reading == 0 ? segment.source : std::string();
    std::vector<std::string> characters = StringUtils::characters(segment.source);
    return reading < characters.size() ? std::move(characters[reading]) : std::string();
}

// The text's characters after the numbers are written out, each marked when it is a numeral 一
// written from digits (a date's, a year's, a count's, a number's last digit), whose tone the
// sandhi keeps; one that multiplies a following 百, 千, 万, 亿 or 兆 is read with the sandhi.
struct NormalizedCharacters {
    std::vector<std::string> chars;
    std::vector<bool> numeral;
};

NormalizedCharacters normalizedCharacters(std::string_view text) {
    // The text's own 一 stands in as a letter the number rules never write, so that every 一
    // left after them came from digits.
    static constexpr std::string_view yi = "一", standIn = "\uA000";
    const bool marked = text.find(standIn) == std::string_view::npos;
    std::string protectedText(text);
    if (marked) {
        for (size_t at = protectedText.find(yi); at != std::string::npos; at = protectedText.find(yi, at + standIn.size()))
            protectedText.replace(at, yi.size(), standIn);
    }
    NormalizedCharacters out;
    out.chars = StringUtils::characters(MandarinG2P::normalizeText(MandarinNumberNormalizer::normalize(protectedText)));
    out.numeral.assign(out.chars.size(), false);
    if (!marked) return out;
    static const std::set<std::string_view> multiplied = {"百", "千", "万", "亿", "兆"};
    for (size_t i = 0; i < out.chars.size(); ++i) {
        if (out.chars[i] == yi) out.numeral[i] = i + 1 == out.chars.size() || !multiplied.contains(out.chars[i + 1]);
        else if (out.chars[i] == standIn) out.chars[i] = yi;
    }
    return out;
}

// Appends a segment whose first character is at `position` of the text.
void assemble(const Segment& segment, size_t position, const std::vector<bool>& numeral, Assembly& assembly) {
    switch (segment.kind) {
    case Segment::Kind::pinyin:
        for (size_t i = 0; i < segment.readings.size(); ++i) {
            Syllable syllable = MandarinPinyinNormalizer::normalize(segment.readings[i]);
            syllable.toneFixed = syllable.base == "yi" && position + i < numeral.size() && numeral[position + i];
            // Only an "er" needs its character, so other readings split nothing.
            const bool suffix = syllable.base == "er" && isErSuffix(segment.origin, sourceCharacter(segment, i), syllable);
            assembly.add(std::move(syllable), suffix);
        }
        return;
    case Segment::Kind::syllables:
        for (const Syllable& syllable : segment.syllables) assembly.add(syllable, isErSuffix(segment.origin, segment.source, syllable));
        return;
    case Segment::Kind::punctuation:
    case Segment::Kind::literal:
    case Segment::Kind::bopomofoOverride: assembly.append(segment.text); return;
    }
}

// A g2pW label in place of the character's dictionary reading: as a syllable, so that erhua and
// sandhi still reach it and it is spelled like the dictionary's readings, or, when it is no
// bopomofo reading, as the label's digit form written as it stands.
Segment decided(const Segment& polyphone, const std::string& label) {
    const std::string digitForm = MandarinPolyphoneCatalog::toneDigitForm(label);
    Segment segment;
    segment.source = polyphone.source;
    segment.hanziCount = 1;
    segment.charCount = 1;
    if (std::optional<Syllable> syllable = MandarinBopomofoMap::syllable(digitForm)) {
        segment.kind = Segment::Kind::syllables;
        segment.origin = Segment::Origin::single;
        // The model decided this reading in context: the sandhi keeps its tone.
        syllable->toneFixed = true;
        segment.syllables.push_back(std::move(*syllable));
        return segment;
    }
    logger().warning("g2pW label '" + label + "' for '" + polyphone.source + "' is no bopomofo reading; written as it stands");
    segment.kind = Segment::Kind::bopomofoOverride;
    segment.text = digitForm;
    return segment;
}

void applyDecisions(const MandarinG2pwModel& g2pw, const std::vector<std::string>& chars, MandarinSegmenter::Result& cut) {
    std::vector<int> positions;
    positions.reserve(cut.targets.size());
    for (const auto& target : cut.targets) positions.push_back(static_cast<int>(target.charPos));
    std::map<int, std::string> decisions;
    try {
        decisions = g2pw.disambiguate(chars, positions);
    } catch (const std::exception& error) {
        logger().warning(std::string("g2pW disambiguation failed (") + error.what() + ") \u2014 falling back to dict pick");
        return;
    }
    for (const auto& target : cut.targets) {
        const auto decision = decisions.find(static_cast<int>(target.charPos));
        if (decision != decisions.end()) cut.segments[target.segmentIdx] = decided(cut.segments[target.segmentIdx], decision->second);
    }
}

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)),
      jiebaHmm_(std::move(jiebaHmm)),
      g2pw_(std::move(g2pw)),
      customLexicon_(std::make_shared<const MandarinCustomLexicon>(MandarinCustomLexicon::empty())) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::make_shared<const MandarinCustomLexicon>(std::move(customLexicon))) {}

std::shared_ptr<const MandarinCustomLexicon> MandarinG2P::customLexicon() const {
    const std::lock_guard lock(lexiconMutex_);
    return customLexicon_;
}

void MandarinG2P::setCustomLexicon(MandarinCustomLexicon lexicon) {
    auto replacement = std::make_shared<const MandarinCustomLexicon>(std::move(lexicon));
    const std::lock_guard lock(lexiconMutex_);
    customLexicon_ = std::move(replacement);
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    const NormalizedCharacters normalized = normalizedCharacters(text);
    const std::vector<std::string>& chars = normalized.chars;
    if (chars.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const std::shared_ptr<const MandarinCustomLexicon> lexicon = customLexicon();
    MandarinSegmenter::Result cut = MandarinSegmenter::segment(chars, dict_, jiebaHmm_ ? &*jiebaHmm_ : nullptr, *lexicon);
    if (g2pw_ && !cut.targets.empty()) applyDecisions(*g2pw_, chars, cut);
    Assembly assembly;
    size_t position = 0;
    for (const Segment& segment : cut.segments) {
        assemble(segment, position, normalized.numeral, assembly);
        position += segment.charCount;
    }
    std::string out = assembly.finish();
    if (out.empty()) throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
    return out;
}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    const std::u32string scalars = VocabularyText::scalars(text);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
               (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007;
    });
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inWhiteSpace = false;
    for (const std::string& character : StringUtils::characters(text)) {
        if (startsWithWhiteSpace(character)) {
            if (!inWhiteSpace && !out.empty()) out += ' ';
            inWhiteSpace = true;
            continue;
        }
        inWhiteSpace = false;
        const auto folded = foldedPunctuation().find(character);
        if (folded == foldedPunctuation().end()) out += character;
        else out += folded->second;
    }
    return std::string(StringUtils::trimming(out, StringUtils::isWhiteSpace));
}

}  // namespace vocalith
