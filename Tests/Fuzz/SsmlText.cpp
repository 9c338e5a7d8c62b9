// Synthesis input as SSML: the whole input through the SSML processor (tags, say-as values and
// the words the phoneme overrides are counted in), and its first three parts as one say-as value,
// its kind and its format. Run with long inputs and a short time per input: a path whose time
// grows with the square of the text fails the run.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzzsupport::text(data, size);
    fuzzsupport::readOrRefuse([&] { vocalith::SSMLProcessor::process(input); });
    const std::vector<std::string_view> parts = fuzzsupport::parts(input, 3);
    fuzzsupport::readOrRefuse([&] {
        vocalith::SayAsInterpreter::interpret(parts[0], parts.size() > 1 ? parts[1] : "cardinal",
                                              parts.size() > 2 ? std::optional<std::string>(parts[2]) : std::nullopt);
    });
    return 0;
}
