// A model folder's "vocab.json", read by each recognizer family that ships one and used to turn
// token ids back into text.
#include "Base/Json.hpp"
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ASR/Shared/OfflineModelStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The ids run past the end of a short vocabulary and include -1, so each decoder meets both
    // out-of-range and negative ids.
    static const std::vector<int64_t> ids{0, 1, 2, 3, 5, 8, 13, 255, 1024, -1};
    const auto folder = fuzzsupport::scratch();
    const auto file = folder / "vocab.json";
    const auto bytes = fuzzsupport::text(data, size);
    // The file is written once and read by every reader below. Each reader has its own
    // readOrRefuse, so one refusal does not skip the rest.
    fuzzsupport::writeFile(file, bytes);
    fuzzsupport::readOrRefuse([&] { vocalith::Tokenizer(file).decode(ids); });
    fuzzsupport::readOrRefuse([&] { vocalith::NemotronMultilingualTokenizer(file, {1, 2}).decode(ids); });
    fuzzsupport::readOrRefuse([&] {
        const auto vocabulary = vocalith::CoherePipeline::loadVocabulary(folder);
        vocalith::CoherePipeline::convertTokensToText({ids.begin(), ids.end()}, vocabulary);
    });
    fuzzsupport::readOrRefuse([&] { vocalith::OfflineModelStore::loadVocabulary(folder); });
    // This reader parses the input bytes directly rather than reading the file; the path is only
    // passed along.
    fuzzsupport::readOrRefuse([&] { vocalith::CtcModels::vocabularyFromJson(vocalith::Json::parse(bytes), file); });
    return 0;
}
