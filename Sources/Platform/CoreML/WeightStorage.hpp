#pragma once

#include "Platform/CoreML/MilProgram.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml {

// The numbers of a constant read from a weight blob, widened for computing: floats as fp32,
// integers (including sub-byte types) as int32.
struct BlobValues {
    std::vector<float> floats;
    std::vector<int32_t> ints;
    bool isFloat = true;
};

// The weight files of a bundle ("@model_path/..." references), memory-mapped on first use.
// Every blob is checked against the file: header version, metadata sentinel, data type code
// matching the declared type, payload inside the file, element count matching the shape.
class WeightStorage {
public:
    explicit WeightStorage(std::filesystem::path bundleRoot);
    ~WeightStorage();
    WeightStorage(const WeightStorage&) = delete;
    WeightStorage& operator=(const WeightStorage&) = delete;

    // `what` names the op for error messages.
    BlobValues read(const MilLiteral& blob, const MilType& type, const std::string& what);

private:
    struct MappedFile;
    const MappedFile& open(const std::string& path, const std::string& what);

    std::filesystem::path root_;
    std::map<std::string, std::unique_ptr<MappedFile>> files_;
};

}  // namespace coreml
