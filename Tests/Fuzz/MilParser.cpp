// The text of a "model.mil" program, as a downloaded bundle carries it.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Platform/CoreML/MilParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::readOrRefuse([&] { coreml::MilParser::parse(fuzzsupport::text(data, size), "model.mil"); });
    return 0;
}
