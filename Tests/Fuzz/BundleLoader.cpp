// A compiled bundle as the hub delivers it: program text, weight file, binary description and
// metadata (one input's parts, in that order), loaded as the engine loads its models.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Platform/CoreML/MLModel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto bundle = fuzzsupport::scratch() / "model.mlmodelc";
    fuzzsupport::writeParts(bundle, fuzzsupport::text(data, size),
                            {"model.mil", "weights/weight.bin", "coremldata.bin", "metadata.json"});
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    fuzzsupport::readOrRefuse([&] { coreml::MLModel::load(bundle, configuration); });
    return 0;
}
