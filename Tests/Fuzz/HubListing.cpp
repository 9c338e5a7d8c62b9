// A tree listing as the hub answers it, read and filtered as a download walks it.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/HubListing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vocalith::HubListing filter(std::string("sub"), {"sub/Encoder.mlmodelc/", "sub/vocab.json"});
    fuzzsupport::readOrRefuse([&] {
        for (const auto& entry : vocalith::HubListing::parse(std::string(fuzzsupport::text(data, size)))) {
            vocalith::HubListing::lastComponent(entry.path);
            if (entry.type == "directory") filter.entersDirectory(entry.path);
            if (entry.type == "file") filter.keepsFile(entry.path);
        }
    });
    return 0;
}
