#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Support/ScratchFolder.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace coreml::testing {

// Writes tiny compiled bundles for tests into a private scratch folder: "model.mil" text, a
// "weights/weight.bin" blob file in the version-2 layout, and a header-only "coremldata.bin"
// (so the description comes from the program). Unlike the bundle writer it exposes the raw
// weight bytes, so tests can damage them.
class TestBundle {
public:
    TestBundle();
    TestBundle(const TestBundle&) = delete;
    TestBundle& operator=(const TestBundle&) = delete;

    // Appends a blob and returns the offset of its metadata record.
    uint64_t addBlob(uint32_t dataTypeCode, const void* bytes, std::size_t size, uint64_t paddingBits = 0);
    // A BLOBFILE literal for a new fp32 / fp16 blob, in the short spelling.
    std::string fp32Blob(const std::vector<float>& values);
    std::string fp16Blob(const std::vector<float>& values);

    // Writes the bundle (folder "<name>.mlmodelc") and returns its path.
    std::filesystem::path write(const std::string& mil, const std::string& name = "model");
    std::vector<uint8_t>& weightBytes() { return weights_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    testsupport::ScratchFolder folder_{"coreml-test"};
    std::vector<uint8_t> weights_;
};

// A program of one function "main" in the short (program 1.3) spelling.
std::string shortProgram(const std::string& parameters, const std::string& body, const std::string& outputs = "y");

// An fp32 array of the given shape and values.
MLMultiArrayPtr floatArray(std::vector<int64_t> shape, const std::vector<float>& values);
MLMultiArrayPtr intArray(std::vector<int64_t> shape, const std::vector<int32_t>& values);

// Runs one prediction and returns the named output.
MLMultiArrayPtr predict(const MLModel& model, const std::map<std::string, MLMultiArrayPtr>& inputs, const std::string& output = "y");

}  // namespace coreml::testing
