/*
 * Parses the three binary images of the segmentation model into a start vector, a 4×4 transition
 * matrix and a map from code point to emission vector, and can encode the tables back into images.
 * The helpers read and write little-endian u32 values and floats byte by byte, so the result does
 * not depend on host byte order. `load` reads all three files first and then hands them to the
 * parsing constructor, which checks sizes and code points and throws `LoadError` on the first
 * fault. `encoded` produces images in the same layout, with values narrowed to float and emission
 * rows sorted by code point.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include <algorithm>
#include <bit>
#include <vector>

namespace vocalith {

namespace {

// One emission row: a 4-byte code point followed by four 4-byte floats.
constexpr size_t emitRowBytes = 20;

// The caller must ensure offset+4 is within the bytes; the constructor's size checks do this. For
// example, the bytes 01 00 00 00 give 1.
uint32_t readU32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    return value;
}

// The four bytes are reinterpreted as float bits and then widened to double.
double readFloat(std::string_view bytes, size_t offset) { return static_cast<double>(std::bit_cast<float>(readU32(bytes, offset))); }

void appendU32(std::string& out, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Each double is narrowed to float, so values that float cannot hold exactly do not survive a
// round trip.
void appendFloats(std::string& out, const MandarinJiebaHmmTables::Vector& values) {
    for (const double value : values) appendU32(out, std::bit_cast<uint32_t>(static_cast<float>(value)));
}

// Reads 16 bytes at the offset as four floats in state order: begin, middle, end, single.
MandarinJiebaHmmTables::Vector vectorAt(std::string_view bytes, size_t offset) {
    return {readFloat(bytes, offset), readFloat(bytes, offset + 4), readFloat(bytes, offset + 8), readFloat(bytes, offset + 12)};
}

// The size must match exactly; for example, a 15- or 17-byte start image throws wrongSize with 16
// as the expected size.
void requireSize(std::string_view data, std::string label, size_t expected) {
    if (data.size() != expected) {
        throw MandarinJiebaHmmTables::LoadError::wrongSize(std::move(label), static_cast<int64_t>(expected), static_cast<int64_t>(data.size()));
    }
}

// Writes no leading zeros, so 0x110000 gives "110000"; the do-while gives "0" for zero.
std::string upperHex(uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// A truncated error ignores the expected and actual sizes.
std::string describe(MandarinJiebaHmmTables::LoadError::Case errorCase, const std::string& label, int64_t expected, int64_t actual) {
    if (errorCase == MandarinJiebaHmmTables::LoadError::Case::truncated) return "Jieba HMM table " + label + " is truncated";
    return "Jieba HMM table " + label + " has size " + std::to_string(actual) + " bytes, expected " + std::to_string(expected);
}

}  // namespace

MandarinJiebaHmmTables::LoadError::LoadError(Case errorCase, std::string description, std::string label, int64_t expected, int64_t actual)
    : Error(std::move(description)), case_(errorCase), label_(std::move(label)), expected_(expected), actual_(actual) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string label) {
    // A truncated error carries no sizes, so both are stored as 0.
    std::string description = describe(Case::truncated, label, 0, 0);
    return LoadError(Case::truncated, std::move(description), std::move(label), 0, 0);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string label, int64_t expected, int64_t actual) {
    std::string description = describe(Case::wrongSize, label, expected, actual);
    return LoadError(Case::wrongSize, std::move(description), std::move(label), expected, actual);
}

std::string MandarinJiebaHmmTables::LoadError::plainText() const {
    if (case_ == Case::truncated) return caseWithString("truncated", label_);
    return "wrongSize(" + quoted(label_) + ", expected: " + std::to_string(expected_) + ", actual: " + std::to_string(actual_) + ")";
}

// Start is checked and parsed before trans, and trans before emit. Any throw leaves the object
// unconstructed, so no partial tables escape.
MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData) {
    requireSize(startData, "start", 16);
    start_ = vectorAt(startData, 0);
    requireSize(transData, "trans", 64);
    // Row `from` begins at byte 16×from, so trans[from][to] sits at byte 16×from + 4×to.
    for (size_t from = 0; from < 4; ++from) trans_[from] = vectorAt(transData, 16 * from);
    // An empty emit image passes this check and yields no entries, so every character then gets
    // the unknown emission.
    if (emitData.size() % emitRowBytes != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    emit_.reserve(emitData.size() / emitRowBytes);
    for (size_t row = 0; row < emitData.size(); row += emitRowBytes) {
        const uint32_t codePoint = readU32(emitData, row);
        // Values above the Unicode range and surrogates are rejected; for example, 0x110000 is
        // reported as "emit codepoint U+110000".
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) throw LoadError::truncated("emit codepoint U+" + upperHex(codePoint));
        // When the same code point appears in two rows, the later row wins.
        emit_.insert_or_assign(codePoint, vectorAt(emitData, row + 4));
    }
}

// All three files are read before any parsing, so a file-system error is raised before any format
// error.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string start = FileContents::read(directory / KokoroAneConstants::jiebaHmmStartFile);
    const std::string trans = FileContents::read(directory / KokoroAneConstants::jiebaHmmTransFile);
    const std::string emit = FileContents::read(directory / KokoroAneConstants::jiebaHmmEmitFile);
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Images MandarinJiebaHmmTables::encoded() const {
    Images images;
    appendFloats(images.start, start_);
    for (const Vector& row : trans_) appendFloats(images.trans, row);
    std::vector<uint32_t> codePoints;
    codePoints.reserve(emit_.size());
    for (const auto& [codePoint, vector] : emit_) codePoints.push_back(codePoint);
    // The map's iteration order is unspecified, so sorting makes the emit image the same on every
    // call; it is 20 bytes per entry.
    std::sort(codePoints.begin(), codePoints.end());
    images.emit.reserve(codePoints.size() * emitRowBytes);
    for (const uint32_t codePoint : codePoints) {
        appendU32(images.emit, codePoint);
        appendFloats(images.emit, emit_.at(codePoint));
    }
    return images;
}

}  // namespace vocalith
