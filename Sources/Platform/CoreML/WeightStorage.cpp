/*
 * Reads constant weight blobs out of the weight files of a model bundle. open turns a reference
 * into a path that must stay inside the bundle and checks the file's header. It keeps the file
 * open and mapped in files_ under the reference text, so pointers into a mapping live as long as
 * the WeightStorage. read checks a blob's metadata against the declared type and shape and decodes
 * the payload, except fp16, whose values come back as a pointer into the mapping. widen later
 * finds the file holding such a pointer and converts the halves with parallel reads through the
 * file's descriptor.
 */
#include "Platform/CoreML/WeightStorage.hpp"

#include "Platform/CoreML/ContainedPath.hpp"
#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Tensor.hpp"
#include "Platform/CoreML/TensorOps.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace coreml {

namespace {

using Case = MLModelError::Case;
// The value each blob's metadata must begin with; read rejects a blob whose first four bytes
// differ.
constexpr uint32_t kSentinel = 0xDEADBEEF;
// The file header and each blob's metadata record take 64 bytes each.
constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kMetadataSize = 64;

// code is the type number a blob's metadata must carry for the declared dtype; bits is the width
// of one element, below 8 for the packed types.
struct BlobType {
    const char* name;
    uint32_t code;
    int bits;
};

constexpr BlobType kBlobTypes[] = {
    {"fp16", 1, 16}, {"fp32", 2, 32}, {"uint8", 3, 8}, {"int8", 4, 8}, {"bf16", 5, 16}, {"int16", 6, 16},
    {"uint16", 7, 16}, {"int4", 8, 4}, {"uint1", 9, 1}, {"uint2", 10, 2}, {"uint4", 11, 4}, {"uint3", 12, 3},
    {"uint6", 13, 6}, {"int32", 14, 32}, {"uint32", 15, 32}, {"fp8e4m3fn", 16, 8}, {"fp8e5m2", 17, 8}};

// A linear search by dtype name. It gives null for a dtype with no blob form, which read reports
// as an invalid model.
const BlobType* blobType(const std::string& dtype) {
    for (const auto& t : kBlobTypes)
        if (dtype == t.name) return &t;
    return nullptr;
}

// memcpy lets a value be read at any offset, with no alignment needed.
template <typename T>
T readLE(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Reads `size` bytes at `offset`, through short reads and interruptions.
bool readFully(int fd, void* to, std::size_t size, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(to);
    while (size > 0) {
        const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got, size -= static_cast<std::size_t>(got), offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Takes 1 sign, 4 exponent and 3 mantissa bits with bias 7; exponent 0 is subnormal. Only the
// all-ones exponent-and-mantissa pattern is NaN and there is no infinity, so 0x7E is 1.75 · 2^8 =
// 448. 0x38 gives 1.0 and 0x01 gives 2^-9.
float fp8e4m3ToFloat(uint8_t v) {
    const int sign = v >> 7;
    const int exponent = (v >> 3) & 0xF;
    const int mantissa = v & 7;
    if (exponent == 0xF && mantissa == 7) return NAN;
    const float magnitude = exponent == 0 ? std::ldexp(mantissa / 8.0f, -6)
                                          : std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
    return sign ? -magnitude : magnitude;
}

// Unpacks `count` elements of `bits` width, LSB-first, optionally sign-extending.
void unpackSubByte(const uint8_t* data, int bits, bool isSigned, std::size_t count, std::vector<int32_t>& out) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t bit = i * static_cast<std::size_t>(bits);
        uint32_t value = data[bit / 8] >> (bit % 8);
        if (bit % 8 + static_cast<std::size_t>(bits) > 8) value |= static_cast<uint32_t>(data[bit / 8 + 1]) << (8 - bit % 8);
        value &= (1u << bits) - 1;
        int32_t v = static_cast<int32_t>(value);
        if (isSigned && (value & (1u << (bits - 1)))) v -= 1 << bits;
        out[i] = v;
    }
}

// fp16, the usual weight type, widened a block at a time across the load's threads, each block
// read from the file into the thread's stack and converted straight into its place. Reading,
// not touching the mapping, spares every thread the page faults and the mapping's lock: on
// a large encoder the mapped read took over twice as long. Returns false if a read fell short.
bool widenHalves(int fd, uint64_t offset, std::size_t count, WeightValues& out) {
    // out is sized before the threads start, and each block writes only its own 4096-value range.
    // For count 10000 there are 3 blocks, and the last, of 1808 values, is read at offset + 16384
    // bytes. After a failed read the threads skip their remaining blocks.
    constexpr int64_t kBlock = 4096;
    out.resize(count);
    float* floats = out.data();
    const auto total = static_cast<int64_t>(count);
    std::atomic<bool> complete{true};
    parallelRange((total + kBlock - 1) / kBlock, kBlock, [&](int64_t begin, int64_t end) {
        uint16_t halves[kBlock];
        for (int64_t block = begin; block < end && complete.load(std::memory_order_relaxed); ++block) {
            const int64_t first = block * kBlock;
            const auto n = static_cast<std::size_t>(std::min(kBlock, total - first));
            if (!readFully(fd, halves, n * 2, offset + static_cast<uint64_t>(2 * first))) complete = false;
            else halfToFloat(halves, floats + first, n);
        }
    });
    return complete;
}

// isFloat is chosen by name: fp-prefixed types and bf16. Types under 8 bits go to ints, signed
// only for int4. fp16 is not converted here; out keeps a pointer to the payload and its count, for
// widen.
void decode(const BlobType& type, const uint8_t* data, std::size_t count, BlobValues& out) {
    const std::string name = type.name;
    out.isFloat = name.rfind("fp", 0) == 0 || name == "bf16";
    if (type.bits < 8) {
        unpackSubByte(data, type.bits, name == "int4", count, out.ints);
        return;
    }
    if (type.code == 1) {
        out.halves = data;
        out.count = count;
        return;
    }
    if (out.isFloat) out.floats.resize(count);
    else out.ints.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        switch (type.code) {
        case 2: out.floats[i] = readLE<float>(data + 4 * i); break;
        case 3: out.ints[i] = data[i]; break;
        case 4: out.ints[i] = static_cast<int8_t>(data[i]); break;
        case 5: {
            // bf16 is the upper half of an fp32, so its bits are shifted into place with a zero
            // low half.
            const uint32_t bits = static_cast<uint32_t>(readLE<uint16_t>(data + 2 * i)) << 16;
            std::memcpy(&out.floats[i], &bits, 4);
            break;
        }
        case 6: out.ints[i] = readLE<int16_t>(data + 2 * i); break;
        case 7: out.ints[i] = readLE<uint16_t>(data + 2 * i); break;
        case 14: out.ints[i] = readLE<int32_t>(data + 4 * i); break;
        case 15: out.ints[i] = static_cast<int32_t>(readLE<uint32_t>(data + 4 * i)); break;
        case 16: out.floats[i] = fp8e4m3ToFloat(data[i]); break;
        // fp8e5m2 has fp16's sign and exponent layout, so its byte becomes the high byte of a
        // half.
        case 17: out.floats[i] = halfToFloat(static_cast<uint16_t>(data[i] << 8)); break;
        default: break;
        }
    }
}

}  // namespace

// The mapping serves the blobs' headers and the small payloads; fp16 payloads are read
// through `fd` instead (see widenHalves).
struct WeightStorage::MappedFile {
    std::string path;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    int fd = -1;
    // data stays null for an empty file, which open rejects anyway; the destructor unmaps and
    // closes whatever was set.
    ~MappedFile() {
        if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
        if (fd >= 0) ::close(fd);
    }
};

WeightStorage::WeightStorage(std::filesystem::path bundleRoot) : root_(std::move(bundleRoot)) {}
WeightStorage::~WeightStorage() = default;

// Files are cached under the reference text as given, so later blobs of the same file reuse one
// descriptor and mapping. The returned reference stays valid because each MappedFile lives behind
// a unique_ptr in files_.
const WeightStorage::MappedFile& WeightStorage::open(const std::string& reference, const std::string& what) {
    auto found = files_.find(reference);
    if (found != files_.end()) return *found->second;

    std::string relative = reference;
    const std::string prefix = "@model_path/";
    if (relative.rfind(prefix, 0) == 0) relative = relative.substr(prefix.size());
    // containedPath gives no path when the reference would resolve outside the bundle root.
    const std::optional<std::filesystem::path> full = containedPath(root_, root_, relative);
    if (!full) throw MLModelError(Case::invalidModel, what + ": weight path \"" + reference + "\" leaves the bundle");

    auto file = std::make_unique<MappedFile>();
    file->path = full->string();
    // Without O_NONBLOCK a named pipe in a bundle would hold the load until some writer came;
    // with it the open returns and the pipe is refused below as no regular file.
    file->fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file->fd < 0) throw MLModelError(Case::io, what + ": missing weight file " + file->path);
    struct stat info {};
    // Devices, pipes and directories are refused here, before st_size is used as the length to
    // map.
    if (fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) throw MLModelError(Case::io, what + ": unreadable weight file " + file->path);
    file->size = static_cast<std::size_t>(info.st_size);
    if (file->size > 0) {
        void* mapped = mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, file->fd, 0);
        if (mapped == MAP_FAILED) throw MLModelError(Case::io, what + ": cannot map weight file " + file->path);
        file->data = static_cast<const uint8_t*>(mapped);
    }
    // The size check comes first, so an empty file (which has no mapping) is never read. The
    // header's 32-bit field at byte 4 must be 2.
    if (file->size < kHeaderSize || readLE<uint32_t>(file->data + 4) != 2)
        throw MLModelError(Case::invalidModel, what + ": weight file " + file->path + " has no version-2 header");
    return *files_.emplace(reference, std::move(file)).first->second;
}

BlobValues WeightStorage::read(const MilLiteral& blob, const MilType& type, const std::string& what) {
    const MappedFile& file = open(blob.text, what);
    const std::string where = what + ": blob at offset " + std::to_string(blob.blobOffset) + " of " + file.path;
    const BlobType* expected = blobType(type.dtype);
    if (expected == nullptr) throw MLModelError(Case::invalidModel, where + ": type " + type.dtype + " cannot be stored in a blob");
    // The offset must lie at or past the header and leave a full 64-byte metadata record before
    // the end; the subtraction runs only after offset <= size holds, so it cannot wrap.
    if (blob.blobOffset < kHeaderSize || blob.blobOffset > file.size || file.size - blob.blobOffset < kMetadataSize)
        throw MLModelError(Case::invalidModel, where + ": offset out of range (file size " + std::to_string(file.size) + ")");
    const uint8_t* meta = file.data + blob.blobOffset;
    if (readLE<uint32_t>(meta) != kSentinel) throw MLModelError(Case::invalidModel, where + ": bad blob sentinel");
    const uint32_t code = readLE<uint32_t>(meta + 4);
    if (code != expected->code)
        throw MLModelError(Case::invalidModel, where + ": blob data type code " + std::to_string(code) +
                                                   " does not match declared type " + type.dtype);
    // Metadata layout: sentinel at byte 0, type code at 4, payload size at 8, payload offset at 16
    // and, for packed types, padding bits at 24.
    const uint64_t size = readLE<uint64_t>(meta + 8);
    const uint64_t offset = readLE<uint64_t>(meta + 16);
    // Written as size > file.size - offset so that offset + size cannot overflow.
    if (offset > file.size || size > file.size - offset)
        throw MLModelError(Case::invalidModel, where + ": payload out of range (file size " + std::to_string(file.size) + ")");

    uint64_t elements = 0;
    if (expected->bits < 8) {
        const uint64_t padding = readLE<uint64_t>(meta + 24);
        // Padding counts the unused trailing bits of the last byte. Example: ten uint3 values take
        // 30 bits in 4 bytes, padding 2, so (32 - 2) / 3 gives 10 elements.
        if (padding >= 8 || padding > size * 8)
            throw MLModelError(Case::invalidModel, where + ": bad padding of " + std::to_string(padding) + " bits");
        elements = (size * 8 - padding) / static_cast<uint64_t>(expected->bits);
    } else {
        const uint64_t bytes = static_cast<uint64_t>(expected->bits / 8);
        if (size % bytes != 0) throw MLModelError(Case::invalidModel, where + ": size is not a whole number of elements");
        elements = size / bytes;
    }
    // Negative dimensions are unknown sizes, which a stored constant cannot have.
    for (int64_t d : type.shape)
        if (d < 0) throw MLModelError(Case::invalidModel, where + ": a blob constant needs a fixed shape");
    if (static_cast<int64_t>(elements) != shapeCount(type.shape))
        throw MLModelError(Case::invalidModel, where + ": holds " + std::to_string(elements) +
                                                   " elements but the type " + shapeText(type.shape) + " needs " +
                                                   std::to_string(shapeCount(type.shape)));
    BlobValues values;
    decode(*expected, file.data + offset, static_cast<std::size_t>(elements), values);
    return values;
}

// Searches every open file for the mapping that holds all 2·count bytes. The pointer's distance
// from the mapping's start is its file offset, because each file is mapped from offset 0.
WeightValues WeightStorage::widen(const uint8_t* halves, std::size_t count) const {
    for (const auto& [reference, file] : files_) {
        if (halves < file->data || halves + 2 * count > file->data + file->size) continue;
        WeightValues floats;
        if (!widenHalves(file->fd, static_cast<uint64_t>(halves - file->data), count, floats))
            throw MLModelError(Case::io, "cannot read weight file " + file->path);
        return floats;
    }
    throw std::logic_error("fp16 weights outside every weight file");
}

}  // namespace coreml
