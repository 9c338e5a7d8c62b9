/*
 * Assembles a small compiled-model folder for tests. The weights are kept in memory as one weight
 * file: a 64-byte header with a blob count, then blobs that each have a 64-byte metadata record
 * followed by data padded to 64 bytes. write() then lays out model.mil, weights/weight.bin and
 * coremldata.bin, so all blobs must be added before write is called. Free helpers build program
 * text and float or int32 arrays, and run a single-output prediction.
 */
#include "TestBundle.hpp"

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace coreml::testing {

namespace {

template <typename T>
void put(std::vector<uint8_t>& out, std::size_t at, T value) {
    // memcpy allows writing at any byte offset without alignment concerns, in host byte order.
    std::memcpy(out.data() + at, &value, sizeof value);
}

void writeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

TestBundle::TestBundle() {
    // The header starts as 64 zero bytes, with the blob count at offset 0 and a 2 stored at offset
    // 4.
    weights_.assign(64, 0);
    put<uint32_t>(weights_, 4, 2);
}

uint64_t TestBundle::addBlob(uint32_t dataTypeCode, const void* bytes, std::size_t size, uint64_t paddingBits) {
    // The metadata record starts at the next multiple of 64; the first blob goes at 64, with its
    // data at 128.
    const uint64_t metadata = (weights_.size() + 63) / 64 * 64;
    const uint64_t data = metadata + 64;
    // The data is padded to whole 64-byte units: 10 floats (40 bytes) take 64, so the file grows
    // to 192 bytes.
    weights_.resize(data + (size + 63) / 64 * 64, 0);
    put<uint32_t>(weights_, metadata, 0xDEADBEEF);
    put<uint32_t>(weights_, metadata + 4, dataTypeCode);
    put<uint64_t>(weights_, metadata + 8, size);
    // The stored data offset is counted from the start of the file.
    put<uint64_t>(weights_, metadata + 16, data);
    put<uint64_t>(weights_, metadata + 24, paddingBits);
    if (size > 0) std::memcpy(weights_.data() + data, bytes, size);
    uint32_t count = 0;
    // Reads the current blob count and writes it back one higher.
    std::memcpy(&count, weights_.data(), 4);
    put<uint32_t>(weights_, 0, count + 1);
    // Returns the metadata offset, which the BLOBFILE literal refers to.
    return metadata;
}

static std::string blobLiteral(uint64_t offset) {
    return "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + "))";
}

std::string TestBundle::fp32Blob(const std::vector<float>& values) {
    // fp32 blobs use type code 2 and 4 bytes per value.
    return blobLiteral(addBlob(2, values.data(), values.size() * 4));
}

std::string TestBundle::fp16Blob(const std::vector<float>& values) {
    std::vector<uint16_t> halves(values.size());
    // Each value is converted to half precision before storing, with type code 1 and 2 bytes per
    // value.
    for (std::size_t i = 0; i < values.size(); ++i) halves[i] = floatToHalf(values[i]);
    return blobLiteral(addBlob(1, halves.data(), halves.size() * 2));
}

std::filesystem::path TestBundle::write(const std::string& mil, const std::string& name) {
    const auto bundle = folder_ / (name + ".mlmodelc");
    std::filesystem::create_directories(bundle / "weights");
    writeFile(bundle / "model.mil", mil.data(), mil.size());
    writeFile(bundle / "weights" / "weight.bin", weights_.data(), weights_.size());
    const uint32_t header[2] = {502, 5};
    writeFile(bundle / "coremldata.bin", header, sizeof header);
    return bundle;
}

std::string shortProgram(const std::string& parameters, const std::string& body, const std::string& outputs) {
    // Wraps the parameters, body and outputs in a program with a single main function.
    return "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"3500\"}})]\n{\n"
           "    func main<ios18>(" + parameters + ") {\n" + body + "\n    } -> (" + outputs + ");\n}\n";
}

MLMultiArrayPtr floatArray(std::vector<int64_t> shape, const std::vector<float>& values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    // Throws when the value count does not fill the shape, for example 5 values for shape {2, 3}.
    if (static_cast<int64_t>(values.size()) != array->count()) throw std::invalid_argument("value count does not match shape");
    array->copyFromFloats(values.data());
    return array;
}

MLMultiArrayPtr intArray(std::vector<int64_t> shape, const std::vector<int32_t>& values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    if (static_cast<int64_t>(values.size()) != array->count()) throw std::invalid_argument("value count does not match shape");
    array->copyFromInt32(values.data());
    return array;
}

MLMultiArrayPtr predict(const MLModel& model, const std::map<std::string, MLMultiArrayPtr>& inputs, const std::string& output) {
    std::map<std::string, MLFeatureValue> values;
    for (const auto& [name, array] : inputs) values[name] = MLFeatureValue::multiArray(array);
    const auto result = model.prediction(MLDictionaryFeatureProvider(values));
    // Runs the prediction and returns only the named output's array.
    return result->featureValue(output).value().multiArrayValue();
}

}  // namespace coreml::testing
