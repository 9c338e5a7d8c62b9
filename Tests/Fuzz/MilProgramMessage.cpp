// The protocol-buffer form of an ML program, the message a package's specification embeds.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Platform/CoreML/MilProtoReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::readOrRefuse([&] { coreml::MilProtoReader::read(fuzzsupport::text(data, size), "model.mlmodel"); });
    return 0;
}
