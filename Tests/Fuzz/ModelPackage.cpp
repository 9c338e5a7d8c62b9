// A model package (".mlpackage"): its manifest, the protocol-buffer model specification and the
// weight file (one input's parts, in that order), opened and compiled as a load of it does.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Platform/CoreML/ModelPackage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto package = fuzzsupport::scratch() / "model.mlpackage";
    fuzzsupport::writeParts(package, fuzzsupport::text(data, size),
                            {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                             "Data/com.apple.CoreML/weights/weight.bin"});
    fuzzsupport::readOrRefuse([&] {
        const auto opened = coreml::ModelPackage::open(package);
        std::filesystem::remove_all(opened.compile(fuzzsupport::scratch()));
    });
    return 0;
}
