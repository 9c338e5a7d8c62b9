/*
 * Maps each KokoroAneStage to its error name and bundle name through one table indexed by the
 * enum's value, so table rows must follow the enum's declaration order. fromRawValue searches
 * allCases in order and gives nullopt for an unknown name.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include "Vocalith/ModelNames.hpp"

namespace vocalith::KokoroAneStages {

namespace {

namespace Names = ModelNames::KokoroAne;

struct Entry {
    std::string_view raw;
    std::string_view bundle;
};

constexpr Entry entries[] = {
    {"albert", Names::albert}, {"postAlbert", Names::postAlbert}, {"alignment", Names::alignment}, {"prosody", Names::prosody},
    {"noise", Names::noise},   {"vocoder", Names::vocoder},       {"tail", Names::tail},
};

}  // namespace

std::string_view rawValue(KokoroAneStage stage) { return entries[static_cast<size_t>(stage)].raw; }

std::string_view bundleName(KokoroAneStage stage) { return entries[static_cast<size_t>(stage)].bundle; }

std::optional<KokoroAneStage> fromRawValue(std::string_view text) {
    for (const KokoroAneStage stage : allCases) {
        if (rawValue(stage) == text) return stage;
    }
    return std::nullopt;
}

}  // namespace vocalith::KokoroAneStages
