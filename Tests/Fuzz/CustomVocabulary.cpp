// A custom vocabulary file in both of its formats: JSON ({"terms": [...]}) and the simple text
// form (one "term: alias, alias" per line).
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzzsupport::scratch() / "vocabulary";
    fuzzsupport::writeFile(file, fuzzsupport::text(data, size));
    fuzzsupport::readOrRefuse([&] { vocalith::CustomVocabularyContext::load(file); });
    fuzzsupport::readOrRefuse([&] { vocalith::CustomVocabularyContext::loadFromSimpleFormat(file); });
    return 0;
}
