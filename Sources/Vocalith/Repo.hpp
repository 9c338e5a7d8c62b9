#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// One model repository of the hub catalogue (possibly a sub-folder of a shared hub repository)
// and the folder under the models root that caches it.
class Repo {
public:
    enum Case {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        kokoroAneJa,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        styletts2,
        supertonic3,
    };
    static constexpr size_t caseCount = 32;

    constexpr Repo(Case value) : value_(value) {}  // NOLINT: a case converts like an enumeration
    constexpr operator Case() const { return value_; }

    static const std::array<Repo, caseCount>& allCases();
    static std::optional<Repo> fromRawValue(std::string_view text);

    std::string rawValue() const;
    // Repository name, followed by "/" and a variant folder for sub-folder entries.
    std::string name() const;
    // "Brackwater/" and the hub repository (the part of `name` before its first "/").
    std::string remotePath() const;
    // Folder inside the hub repository holding this entry's files; none for a whole repository.
    std::optional<std::string> subPath() const;
    // Cache folder relative to the models root; may be nested ("a/b").
    std::string folderName() const;

private:
    Case value_;
};

}  // namespace vocalith
