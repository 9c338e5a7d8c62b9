// An ARPA language model file, read and scored as CTC beam search uses it.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzzsupport::scratch() / "model.arpa";
    fuzzsupport::writeFile(file, fuzzsupport::text(data, size));
    fuzzsupport::readOrRefuse([&] {
        const auto model = vocalith::ARPALanguageModel::load(file);
        for (const auto& [word, entry] : model.unigrams) model.score(word, "hello");
        model.score("hello", std::nullopt);
    });
    return 0;
}
