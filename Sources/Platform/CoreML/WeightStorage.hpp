#pragma once

#include "Platform/CoreML/MilProgram.hpp"
#include "Platform/CoreML/WeightValues.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml {

// The numbers of a constant read from a weight blob, widened for computing: floats as fp32,
// integers (including sub-byte types) as int32. fp16 values are not widened here: `halves`
// points at the `count` values in the mapped file, to widen (WeightStorage::widen) when a
// kernel first needs them, so that loading never holds every weight as fp32 at once.
struct BlobValues {
    WeightValues floats;
    std::vector<int32_t> ints;
    bool isFloat = true;
    const uint8_t* halves = nullptr;
    std::size_t count = 0;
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
    // The blob's values are checked now, so a bad file fails here, not when widening.
    BlobValues read(const MilLiteral& blob, const MilType& type, const std::string& what);

    // fp16 values that read() left in the file (`halves` points into its mapping), as fp32,
    // read from the file rather than through the mapping, so its pages are never brought in.
    WeightValues widen(const uint8_t* halves, std::size_t count) const;

private:
    struct MappedFile;
    const MappedFile& open(const std::string& path, const std::string& what);

    std::filesystem::path root_;
    std::map<std::string, std::unique_ptr<MappedFile>> files_;
};

}  // namespace coreml
