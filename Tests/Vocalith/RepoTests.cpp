#include "Vocalith/Repo.hpp"

#include <gtest/gtest.h>

#include <set>

using vocalith::Repo;

namespace {

struct Row {
    Repo repo;
    const char* name;
    const char* remotePath;
    const char* subPath;  // nullptr: none
    const char* folderName;
};

// The whole catalogue, in declaration order.
const Row catalogue[] = {
    {Repo::vad, "silero-vad-coreml", "Brackwater/silero-vad-coreml", nullptr, "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Brackwater/parakeet-tdt-0.6b-v3-coreml", nullptr, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Brackwater/parakeet-tdt-0.6b-v2-coreml", nullptr, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Brackwater/parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Brackwater/parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "Brackwater/sensevoice-small-coreml", nullptr, "sensevoice-small"},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "Brackwater/paraformer-large-zh-coreml", nullptr, "paraformer-large-zh"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Brackwater/parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Brackwater/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Brackwater/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Brackwater/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Brackwater/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Brackwater/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Brackwater/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "Brackwater/parakeet-unified-en-0.6b-coreml", nullptr, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Brackwater/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "Brackwater/speaker-diarization-coreml", nullptr, "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "Brackwater/kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Brackwater/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Brackwater/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "Brackwater/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "Brackwater/diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Brackwater/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Brackwater/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Brackwater/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Brackwater/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "Brackwater/pocket-tts-coreml", nullptr, "pocket-tts"},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Brackwater/charsiu-g2p-byt5-coreml", nullptr, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Brackwater/parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Brackwater/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Brackwater/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "Brackwater/supertonic-3-coreml", nullptr, "supertonic-3"},
};

}  // namespace

TEST(RepoTest, EveryEntryMatchesTheCatalogueInDeclarationOrder) {
    ASSERT_EQ(std::size(catalogue), Repo::allCases().size());
    ASSERT_EQ(Repo::allCases().size(), 32u);
    for (size_t i = 0; i < std::size(catalogue); ++i) {
        const Row& row = catalogue[i];
        const Repo repo = Repo::allCases()[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(repo, row.repo);
        EXPECT_EQ(repo.name(), row.name);
        EXPECT_EQ(repo.rawValue(), std::string("Brackwater/") + row.name);
        EXPECT_EQ(repo.remotePath(), row.remotePath);
        EXPECT_EQ(repo.subPath(), row.subPath ? std::optional<std::string>(row.subPath) : std::nullopt);
        EXPECT_EQ(repo.folderName(), row.folderName);
    }
}

TEST(RepoTest, TwentyTwoDistinctRemoteRepositories) {
    std::set<std::string> remotes;
    for (Repo repo : Repo::allCases()) remotes.insert(repo.remotePath());
    EXPECT_EQ(remotes.size(), 22u);
}

TEST(RepoTest, RawValueParsingIsExactAndRoundTrips) {
    for (Repo repo : Repo::allCases()) EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);
    EXPECT_EQ(Repo::fromRawValue("Brackwater/silero-vad-coreml"), Repo(Repo::vad));
    for (const char* text : {"silero-vad-coreml", "brackwater/silero-vad-coreml", "BRACKWATER/SILERO-VAD-COREML",
                             "Brackwater/ls-eend-coreml", "Brackwater/silero-vad-coreml ", ""}) {
        EXPECT_FALSE(Repo::fromRawValue(text)) << text;
    }
}
