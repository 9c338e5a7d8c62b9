#pragma once

#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MilProgram.hpp"

#include <filesystem>

namespace coreml {

// The description of a bundle's function: names, types and default shapes from the function's
// signature and return list, refined by the typed description embedded in "coremldata.bin"
// (data types, enumerated shapes, size ranges) and by "metadata.json" (creator metadata).
// Unreadable optional parts are skipped; they never fail a load the program itself allows.
class ModelDescriptionReader {
public:
    static MLModelDescription read(const std::filesystem::path& bundle, const MilFunction& function);
};

}  // namespace coreml
