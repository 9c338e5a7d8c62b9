/*
 * Maps each variant to its raw name, model repository, default voice and voices-subfolder flag
 * through one table indexed by the enum's value. fromRawValue searches the table by exact,
 * case-sensitive name, so "English" gives nullopt.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace vocalith::KokoroAneVariants {

namespace {

struct Entry {
    std::string_view raw;
    Repo::Case repo;
    std::string_view voice;
    bool voicesSubdir;
};

// Entry order must match the enum's order (english, mandarin, japanese), since entry() indexes by
// the enum's integer value.
constexpr Entry entries[] = {
    {"english", Repo::kokoroAne, KokoroAneConstants::defaultVoice, false},
    {"mandarin", Repo::kokoroAneZh, KokoroAneConstants::defaultVoiceMandarin, true},
    {"japanese", Repo::kokoroAneJa, KokoroAneConstants::defaultVoiceJapanese, true},
};

const Entry& entry(KokoroAneVariant variant) { return entries[static_cast<size_t>(variant)]; }

}  // namespace

std::string_view rawValue(KokoroAneVariant variant) { return entry(variant).raw; }

std::optional<KokoroAneVariant> fromRawValue(std::string_view text) {
    for (const KokoroAneVariant variant : allCases) {
        if (entry(variant).raw == text) return variant;
    }
    return std::nullopt;
}

Repo repo(KokoroAneVariant variant) { return entry(variant).repo; }

std::string_view defaultVoice(KokoroAneVariant variant) { return entry(variant).voice; }

bool useVoicesSubdir(KokoroAneVariant variant) { return entry(variant).voicesSubdir; }

}  // namespace vocalith::KokoroAneVariants
