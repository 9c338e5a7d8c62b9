/*
 * Resolves each Repo case to one row of a constant table, indexed by the case's enumeration value.
 * From that row it derives the raw identifier, the hub repository path, the sub-path inside it and
 * the cache folder. Because `entries[value_]` indexes the table directly, its rows must follow the
 * enumeration's declaration order. `allCases` builds every case once at compile time, and
 * `fromRawValue` searches that list.
 */
#include "Vocalith/Repo.hpp"

#include <utility>

namespace vocalith {

namespace {

// Put before every table name to form raw values and remote paths; its trailing slash separates
// owner from repository.
constexpr std::string_view owner = "Brackwater/";

// One catalogue row. The table's size is Repo::caseCount, so one row is expected per case.
struct Entry {
    std::string_view name;
    std::string_view subPath;     // empty: the whole repository
    std::string_view folderName;  // empty: derived from the name
};

// Declaration order of the cases.
constexpr std::array<Entry, Repo::caseCount> entries = {{
    {"silero-vad-coreml", "", ""},
    {"parakeet-tdt-0.6b-v3-coreml", "", ""},
    {"parakeet-tdt-0.6b-v2-coreml", "", ""},
    {"parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m-coreml"},
    {"parakeet-ctc-0.6b-coreml", "", "parakeet-ctc-0.6b-coreml"},
    {"sensevoice-small-coreml", "", ""},
    {"paraformer-large-zh-coreml", "", ""},
    {"parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"parakeet-unified-en-0.6b-coreml", "", ""},
    {"Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "nemotron-multilingual"},
    {"speaker-diarization-coreml", "", ""},
    {"kokoro-82m-coreml", "", "kokoro"},
    {"kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {"kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {"kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {"diar-streaming-sortformer-coreml", "", "sortformer"},
    {"ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {"ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {"ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {"ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {"pocket-tts-coreml", "", ""},
    {"charsiu-g2p-byt5-coreml", "", ""},
    {"parakeet-tdt-ctc-110m-coreml", "", "parakeet-tdt-ctc-110m"},
    {"cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},
    {"StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {"supertonic-3-coreml", "", "supertonic-3"},
}};

// Removes every occurrence of the suffix, not only a trailing one, and resumes the search where
// the last one was erased: "sensevoice-small-coreml" becomes "sensevoice-small".
std::string withoutCoremlSuffix(std::string_view name) {
    constexpr std::string_view suffix = "-coreml";
    std::string out(name);
    for (size_t at = out.find(suffix); at != std::string::npos; at = out.find(suffix, at)) {
        out.erase(at, suffix.size());
    }
    return out;
}

// Expands the index pack into one Repo per case number, 0 through caseCount - 1, in declaration
// order.
template <size_t... I>
constexpr std::array<Repo, sizeof...(I)> makeAllCases(std::index_sequence<I...>) {
    return {Repo(static_cast<Repo::Case>(I))...};
}

}  // namespace

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static constexpr std::array<Repo, caseCount> cases = makeAllCases(std::make_index_sequence<caseCount>());
    return cases;
}

// A linear search that builds each case's raw value. The match is exact and case-sensitive, and
// text matching no case yields nullopt.
std::optional<Repo> Repo::fromRawValue(std::string_view text) {
    for (Repo repo : allCases()) {
        if (repo.rawValue() == text) return repo;
    }
    return std::nullopt;
}

std::string Repo::rawValue() const { return std::string(owner) + name(); }

std::string Repo::name() const { return std::string(entries[value_].name); }

// Keeps the name up to its first "/". With no slash, find returns npos and the whole name is kept.
// So "ls-eend-coreml/optimized/ami" gives the owner prefix plus "ls-eend-coreml".
std::string Repo::remotePath() const {
    const std::string_view full = entries[value_].name;
    return std::string(owner) + std::string(full.substr(0, full.find('/')));
}

std::optional<std::string> Repo::subPath() const {
    const std::string_view sub = entries[value_].subPath;
    if (sub.empty()) return std::nullopt;
    return std::string(sub);
}

// An explicit folder wins ("parakeet-0.6b-ja-coreml" caches as "parakeet-ja"); otherwise the name
// loses its "-coreml" suffix.
std::string Repo::folderName() const {
    const Entry& entry = entries[value_];
    if (!entry.folderName.empty()) return std::string(entry.folderName);
    return withoutCoremlSuffix(entry.name);
}

}  // namespace vocalith
