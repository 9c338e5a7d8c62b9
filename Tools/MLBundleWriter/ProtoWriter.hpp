#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mlbundle {

// Encodes a protocol-buffer message field by field, in the order the fields are written
// (the binary model description needs nothing more than varints and length-delimited fields).
class ProtoWriter {
public:
    // A varint field; negative values take ten bytes, as int64 fields require.
    void varint(uint32_t field, int64_t value);
    void bytes(uint32_t field, std::string_view data);
    void message(uint32_t field, const ProtoWriter& nested) { bytes(field, nested.data_); }
    void packedVarints(uint32_t field, std::span<const int64_t> values);

    const std::string& data() const { return data_; }

private:
    static void appendVarint(std::string& out, uint64_t value);
    void tag(uint32_t field, uint32_t wireType);

    std::string data_;
};

}  // namespace mlbundle
