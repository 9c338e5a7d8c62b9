/*
 * Converts between pinyin syllables and the Kokoro Mandarin symbols in both directions. encode
 * rewrites y/w spellings to their finals, splits off the first matching initial, respells the
 * final into the table's form, and looks up both symbols. syllable goes the other way: it splits a
 * bopomofo reading into initial and rhyme and rebuilds the usual pinyin spelling, so its result
 * can be passed back to encode. The tables are constexpr arrays or function-local statics that are
 * built once and then only read.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <array>
#include <unordered_map>
#include <utility>

namespace vocalith {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Pinyin initials in search order: the first that is a prefix wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> initials = {{
    {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"},
    {"d", "ㄉ"},  {"t", "ㄊ"},  {"n", "ㄋ"},  {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"},
    {"j", "ㄐ"},  {"q", "ㄑ"},  {"x", "ㄒ"},  {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
}};

// Finals are listed in the spelling that spelledFinal produces; encode refuses any final not
// listed here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> finals = {{
    {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},  {"ei", "ㄟ"},    {"ao", "ㄠ"},  {"ou", "ㄡ"},
    {"an", "ㄢ"},   {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},    {"u", "ㄨ"},   {"v", "ㄩ"},
    {"ii", "ㄭ"},   {"iii", "十"}, {"ve", "月"},   {"ia", "压"},   {"ian", "言"}, {"iang", "阳"},  {"iao", "要"}, {"uen", "文"},
    {"uo", "我"},   {"vn", "云"},  {"in", "阴"},   {"ing", "应"},  {"iong", "用"}, {"iou", "又"},  {"ong", "中"}, {"ua", "穵"},
    {"uai", "外"},  {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"ueng", "瓮"}, {"van", "元"},
}};

// The spellings with y and w, to the finals they write.
const Table& zeroInitialFinals() {
    // Looked up with the whole syllable, so "yuan" maps to "van", while anything not listed is
    // split as written.
    static const Table table = {
        {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},   {"yao", "iao"}, {"you", "iou"}, {"yan", "ian"},   {"yin", "in"},   {"yang", "iang"},
        {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},    {"wa", "ua"},   {"wo", "uo"},   {"wai", "uai"},   {"wei", "uei"},  {"wan", "uan"},
        {"wen", "uen"},  {"wang", "uang"}, {"weng", "ueng"}, {"yu", "v"},  {"yue", "ve"},  {"yuan", "van"},  {"yun", "vn"},
    };
    return table;
}

const Table& finalSymbols() {
    // A hash copy of finals, for lookup by spelling.
    static const Table table(finals.begin(), finals.end());
    return table;
}

std::string_view initialOf(std::string_view syllable) {
    // The two-letter initials come first, so "zhong" takes "zh" and not "z".
    for (const auto& [initial, symbol] : initials) {
        if (syllable.starts_with(initial)) return initial;
    }
    // An empty view means no initial, as for "an" or an already-rewritten "ia".
    return {};
}

std::string_view initialSymbol(std::string_view initial) {
    for (const auto& [pinyin, symbol] : initials) {
        if (pinyin == initial) return symbol;
    }
    return {};
}

// The final as the map spells it, after the initial it follows.
std::string spelledFinal(std::string_view initial, std::string final) {
    // After z, c or s the written i is the final "ii", and after zh, ch, sh or r it is "iii": "zi"
    // → ii, "shi" → iii.
    if (final == "i" && (initial == "z" || initial == "c" || initial == "s")) return "ii";
    if (final == "i" && (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r")) return "iii";
    // After j, q or x a written u is ü: "ju" → "v", "xuan" → "van".
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';
    // Finals without an initial skip the contractions below, because zeroInitialFinals has already
    // given them in full form.
    if (initial.empty()) return final;
    // After an initial, pinyin writes uei, uen and iou in short form: "gui" → "uei", "dun" →
    // "uen", "liu" → "iou".
    if (final == "ui") return "uei";
    if (final == "un") return "uen";
    if (final == "iu") return "iou";
    return final;
}

// Plain bopomofo rhymes to the finals they write (ㄨㄥ is "ong" after an initial).
const Table& rhymes() {
    static const Table table = {
        {"ㄚ", "a"},      {"ㄛ", "o"},      {"ㄜ", "e"},     {"ㄞ", "ai"},     {"ㄟ", "ei"},     {"ㄠ", "ao"},     {"ㄡ", "ou"},
        {"ㄢ", "an"},     {"ㄣ", "en"},     {"ㄤ", "ang"},   {"ㄥ", "eng"},    {"ㄦ", "er"},     {"ㄧ", "i"},      {"ㄧㄚ", "ia"},
        {"ㄧㄝ", "ie"},   {"ㄧㄠ", "iao"},  {"ㄧㄡ", "iou"}, {"ㄧㄢ", "ian"},  {"ㄧㄣ", "in"},   {"ㄧㄤ", "iang"}, {"ㄧㄥ", "ing"},
        {"ㄨ", "u"},      {"ㄨㄚ", "ua"},   {"ㄨㄛ", "uo"},  {"ㄨㄞ", "uai"},  {"ㄨㄟ", "uei"},  {"ㄨㄢ", "uan"},  {"ㄨㄣ", "uen"},
        {"ㄨㄤ", "uang"}, {"ㄨㄥ", "ueng"}, {"ㄩ", "v"},     {"ㄩㄝ", "ve"},   {"ㄩㄢ", "van"},  {"ㄩㄣ", "vn"},   {"ㄩㄥ", "iong"},
    };
    return table;
}

// The usual pinyin spelling of an initial and a final, or none when they make no syllable.
std::optional<std::string> pinyinSpelling(std::string_view initial, std::string final) {
    // Without an initial, the y/w spelling is found by scanning zeroInitialFinals for the final:
    // "ia" → "ya", "van" → "yuan". A final with no such spelling, such as "an", is written bare.
    if (initial.empty()) {
        if (final.empty()) return std::nullopt;
        for (const auto& [spelling, written] : zeroInitialFinals()) {
            if (written == final) return std::string(spelling);
        }
        return final;
    }
    if (final.empty()) {
        // An initial with no rhyme is an apical syllable written with i, so ㄓ gives "zhi". Any
        // other initial on its own makes no syllable.
        const bool apical = initial == "zh" || initial == "ch" || initial == "sh" || initial == "r" || initial == "z" || initial == "c" || initial == "s";
        return apical ? std::optional(std::string(initial) + "i") : std::nullopt;
    }
    // er is never written after an initial.
    if (final == "er") return std::nullopt;
    // ㄨㄥ after an initial reads "ong": ㄉㄨㄥ → "dong", which encode then maps back through the "ong"
    // final.
    if (final == "ueng") final = "ong";
    // These undo spelledFinal: "jv" → "ju", "iou" → "iu", "uei" → "ui", "uen" → "un".
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('v')) final[0] = 'u';
    if (final == "iou") final = "iu";
    if (final == "uei") final = "ui";
    if (final == "uen") final = "un";
    return std::string(initial) + final;
}

}  // namespace

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const auto rewritten = zeroInitialFinals().find(syllable);
    // A y/w spelling becomes its bare final first, so "yuan" → "van" takes no initial.
    const std::string_view pinyin = rewritten == zeroInitialFinals().end() ? syllable : rewritten->second;
    const std::string_view initial = initialOf(pinyin);
    // Trace for "jun": initial "j", rest "un", which becomes "vn" after j. The output is the j
    // symbol plus the "vn" symbol.
    const std::string final = spelledFinal(initial, std::string(pinyin.substr(initial.size())));
    std::string out(initialSymbol(initial));
    if (!final.empty()) {
        const auto symbol = finalSymbols().find(final);
        // An unknown final makes the whole syllable unencodable instead of dropping part of it.
        if (symbol == finalSymbols().end()) return std::nullopt;
        out += symbol->second;
    }
    if (erhua) out += "ㄦ";
    // The tone is appended as an ASCII digit (tone 3 → '3'); 0, 6 or a negative tone adds nothing.
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

const std::unordered_set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::unordered_set<std::string> set = {";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

const std::vector<std::string_view>& MandarinBopomofoMap::symbols() {
    // Initials first, then finals, each in table order.
    static const std::vector<std::string_view> all = [] {
        std::vector<std::string_view> made;
        for (const auto& [pinyin, symbol] : initials) made.push_back(symbol);
        for (const auto& [pinyin, symbol] : finals) made.push_back(symbol);
        return made;
    }();
    return all;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinBopomofoMap::syllable(std::string_view bopomofoDigitForm) {
    if (bopomofoDigitForm.empty()) return std::nullopt;
    const char digit = bopomofoDigitForm.back();
    // The last byte must be a tone digit from 1 to 5; a reading without one is refused.
    if (digit < '1' || digit > '5') return std::nullopt;
    std::string_view rhyme = bopomofoDigitForm.substr(0, bopomofoDigitForm.size() - 1);
    std::string_view initial;
    // At most one initial symbol is removed from the front before the rest is read as a rhyme.
    for (const auto& [pinyin, symbol] : initials) {
        if (rhyme.starts_with(symbol)) {
            initial = pinyin;
            rhyme.remove_prefix(symbol.size());
            break;
        }
    }
    std::string final;
    if (!rhyme.empty()) {
        // The rest must be a whole rhyme: "ㄧㄥ" → "ing". A leftover that is not in rhymes() refuses
        // the reading.
        const auto written = rhymes().find(rhyme);
        if (written == rhymes().end()) return std::nullopt;
        final = written->second;
    }
    std::optional<std::string> base = pinyinSpelling(initial, std::move(final));
    if (!base) return std::nullopt;
    // Example: "ㄩㄢ3" has no initial and rhyme "van", which pinyinSpelling writes as "yuan", giving
    // tone 3. Erhua is never read from this form.
    return MandarinPinyinNormalizer::Syllable{.base = std::move(*base), .tone = digit - '0', .erhua = false};
}

}  // namespace vocalith
