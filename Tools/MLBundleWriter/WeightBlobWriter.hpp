#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace mlbundle {

// Element types a blob can hold, with the codes the blob file stores.
enum class BlobDataType : uint32_t {
    float16 = 1,
    float32 = 2,
    uint8 = 3,
    int8 = 4,
    int32 = 14,
};

// Builds the weight blob file (storage format version 2): a 64-byte header, then for each blob
// a 64-byte metadata record at the next 64-byte boundary followed directly by its data.
// Programs reference a blob by the file offset of its metadata record.
class WeightBlobWriter {
public:
    static constexpr uint64_t alignment = 64;
    static constexpr uint32_t sentinel = 0xDEADBEEF;
    static constexpr uint32_t formatVersion = 2;

    WeightBlobWriter();

    // Each add returns the blob's offset; names are unique.
    uint64_t addFloat32(const std::string& name, std::span<const float> values);
    // Rounds each value to the nearest binary16 (ties to even).
    uint64_t addFloat16(const std::string& name, std::span<const float> values);
    uint64_t addFloat16Bits(const std::string& name, std::span<const uint16_t> bits);
    uint64_t addInt8(const std::string& name, std::span<const int8_t> values);
    uint64_t addUInt8(const std::string& name, std::span<const uint8_t> values);
    uint64_t addInt32(const std::string& name, std::span<const int32_t> values);

    // Where a blob lies in the file and what it holds.
    struct Blob {
        uint64_t offset = 0;
        BlobDataType type = BlobDataType::float32;
        uint64_t size = 0;
    };

    bool contains(const std::string& name) const { return blobs_.contains(name); }
    // Both throw WriterError(invalidWeight) for a name never added.
    const Blob& blob(const std::string& name) const;
    uint64_t offsetOf(const std::string& name) const { return blob(name).offset; }
    bool empty() const { return blobs_.empty(); }

    // The whole file as it is written to disk.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    uint64_t append(const std::string& name, BlobDataType type, const void* data, uint64_t size);

    std::vector<uint8_t> bytes_;
    std::map<std::string, Blob> blobs_;
};

}  // namespace mlbundle
