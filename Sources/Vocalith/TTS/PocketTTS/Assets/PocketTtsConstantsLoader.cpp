/*
 * Loads PocketTTS constants and voices from a language root's constants_bin folder. load reads the
 * BOS embedding and the text embedding table as raw float files, judging each element count from
 * the file size before reading. It then parses the SentencePiece tokenizer and, when present, the
 * bos_before_voice vector. Voices come from safetensors files: parseSafetensors turns the 8-byte
 * length prefix and JSON header into tensor descriptors bounded by the file, classify groups
 * per-layer cache and offset tensors by index, and loadVoiceSnapshot checks indices, shapes and
 * dtypes before copying each layer's floats and write offset. Every rejection is a LoadError whose
 * case records the kind.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include "Base/Json.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/Shared/TtsVoiceName.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace vocalith::PocketTtsConstantsLoader {

namespace fs = std::filesystem;

namespace {

// Upper clamp for counts and lengths converted from unsigned values.
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

// A function-local static, so the logger is built on first use and shared afterwards.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// The error_code overload makes a failing existence query count as absent instead of throwing.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Trailing bytes that do not fill a whole float are dropped: 10 bytes give two floats and ignore
// the last two bytes.
std::vector<float> floatsOf(std::string_view bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    // An empty vector has no storage to copy into, and memcpy to null is undefined even for zero bytes.
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// A headerless little-endian float file; `accept` judges the count, else invalidSize with `expected`.
// The count is judged from the file's size first, so a file of the wrong size is never read.
template <typename Accept>
std::vector<float> readFloatFile(const fs::path& file, const std::string& label, int64_t expected, Accept accept) {
    // A missing file is reported by its label, not by its path.
    if (!present(file)) throw LoadError::fileNotFound(label);
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    // Bytes divided by four, clamped to int64 max. When the size query fails, ec is set and this
    // pre-check is skipped.
    const auto claimed = static_cast<int64_t>(std::min<uintmax_t>(size / sizeof(float), int64Max));
    if (!ec && !accept(claimed)) throw LoadError::invalidSize(label, expected, claimed);
    std::vector<float> values = floatsOf(FileContents::read(file));
    // The count actually read is judged again; this is the only check when the size query failed.
    if (!accept(static_cast<int64_t>(values.size()))) throw LoadError::invalidSize(label, expected, static_cast<int64_t>(values.size()));
    return values;
}

// Formats values as "[1, 2, 3]"; an empty list gives "[]".
std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "]";
}

// A JSON number as an integer (a fraction truncated); none when it is no number or lies
// outside the signed 64-bit range.
std::optional<int64_t> integerOf(const Json& value) {
    // An unsigned integer above int64 max gives none. A float is truncated toward zero, so 2.9
    // gives 2 and -2.9 gives -2.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(int64Max)) return std::nullopt;
        return value.get<int64_t>();
    }
    if (!value.is_number_float()) return std::nullopt;
    const double number = std::trunc(value.get<double>());
    // -2^63 is int64's minimum and exactly representable, while 2^63 is one past the maximum,
    // hence the >= on the upper bound.
    if (!std::isfinite(number) || number < -0x1p63 || number >= 0x1p63) return std::nullopt;
    return static_cast<int64_t>(number);
}

// Byte 0 is least significant. The caller must pass at least 8 bytes, since indices 0 to 7 are
// read unchecked.
uint64_t littleEndian64(std::string_view bytes) {
    uint64_t value = 0;
    for (int k = 7; k >= 0; --k) value = (value << 8) | static_cast<uint8_t>(bytes[static_cast<std::size_t>(k)]);
    return value;
}

// Offsets are relative to the data section at dataStart. Shape dimensions need only be integers
// here. Example: with dataStart 100, fileSize 500 and offsets [0, 64], the result is byteOffset
// 100 and byteCount 64. An end of 401 exceeds the 400 bytes available and is refused as an
// overflow.
SafetensorsTensor tensorOf(const std::string& key, const Json& entry, int64_t dataStart, int64_t fileSize, const std::string& label) {
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() || offsets == entry.end() ||
        !offsets->is_array() || offsets->size() != 2)
        throw LoadError::malformed(label + ".safetensors: malformed entry '" + key + "'");
    SafetensorsTensor tensor{dtype->get<std::string>(), {}, 0, 0};
    for (const Json& dimension : *shape) {
        const auto value = integerOf(dimension);
        if (!value) throw LoadError::malformed(label + ".safetensors: bad shape for '" + key + "'");
        tensor.shape.push_back(*value);
    }
    const auto begin = integerOf((*offsets)[0]);
    const auto end = integerOf((*offsets)[1]);
    if (!begin || !end) throw LoadError::malformed(label + ".safetensors: bad offsets for '" + key + "'");
    // end < begin is checked first, so once begin is non-negative, end is too.
    if (*end < *begin) throw LoadError::invalidSize(label + ".safetensors: negative span for '" + key + "'", *begin, *end);
    if (*begin < 0) throw LoadError::invalidSize(label + ".safetensors: negative begin for '" + key + "'", 0, *begin);
    const int64_t available = fileSize - dataStart;
    if (*end > available)
        throw LoadError::invalidSize(label + ".safetensors: tensor '" + key + "' overflows file", fileSize,
                                     *end > int64Max - dataStart ? int64Max : dataStart + *end);
    tensor.byteOffset = dataStart + *begin;
    tensor.byteCount = *end - *begin;
    return tensor;
}

struct LayerTensors {
    std::map<int64_t, const SafetensorsTensor*> caches;
    std::map<int64_t, const SafetensorsTensor*> offsets;
};

// Names look like transformer.layers.<n>.self_attn/cache, and kind keeps the leading dot. The
// returned pointers point into the tensors map, which must outlive the result.
LayerTensors classify(const std::map<std::string, SafetensorsTensor>& tensors) {
    constexpr std::string_view prefix = "transformer.layers.";
    LayerTensors layers;
    for (const auto& [name, tensor] : tensors) {
        if (!std::string_view(name).starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string::npos) continue;
        const std::string number = rest.substr(0, dot);
        const std::string kind = rest.substr(dot);
        std::size_t used = 0;
        int64_t index = 0;
        try {
            index = std::stoll(number, &used);
        } catch (const std::exception&) {
            continue;
        }
        // stoll tolerates leading spaces and trailing junk, so the whole text must be consumed,
        // end in a digit and not start with a space. "07" gives 7, while " 7" and "7a" are
        // skipped.
        const bool digitsOnly = used == number.size() && std::isdigit(static_cast<unsigned char>(number.back()));
        if (!digitsOnly || std::isspace(static_cast<unsigned char>(number.front()))) continue;
        if (kind == ".self_attn/cache") layers.caches[index] = &tensor;
        else if (kind == ".self_attn/offset") layers.offsets[index] = &tensor;
    }
    return layers;
}

// The keys come out ascending because the map is ordered.
std::vector<int64_t> keysOf(const std::map<int64_t, const SafetensorsTensor*>& map) {
    std::vector<int64_t> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

}  // namespace

// plain is the message given to the base Error; the other fields keep the case, text and numbers
// apart for callers.
LoadError::LoadError(Case errorCase, std::string text, int64_t expected, int64_t actual, std::string plain)
    : Error(std::move(plain)), case_(errorCase), text_(std::move(text)), expected_(expected), actual_(actual) {}

LoadError LoadError::fileNotFound(std::string item) {
    std::string plain = caseWithString("fileNotFound", item);
    return {Case::fileNotFound, std::move(item), 0, 0, std::move(plain)};
}

LoadError LoadError::invalidSize(std::string what, int64_t expected, int64_t actual) {
    // The expected and actual numbers are kept as fields as well as being written into the
    // message.
    std::string plain = "invalidSize(" + quoted(what) + ", expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")";
    return {Case::invalidSize, std::move(what), expected, actual, std::move(plain)};
}

LoadError LoadError::malformed(std::string problem) {
    std::string plain = caseWithString("malformed", problem);
    return {Case::malformed, std::move(problem), 0, 0, std::move(plain)};
}

LoadError LoadError::tokenizerLoadFailed(std::string description) {
    std::string plain = caseWithString("tokenizerLoadFailed", description);
    return {Case::tokenizerLoadFailed, std::move(description), 0, 0, std::move(plain)};
}

// An absent file is not an error: it is logged at debug level and gives nullopt. A present file
// must hold exactly embeddingDim floats.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& constantsFolder) {
    const fs::path file = constantsFolder / "bos_before_voice.bin";
    if (!present(file)) {
        logger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the language pack is updated");
        return std::nullopt;
    }
    return readFloatFile(file, "bos_before_voice", PocketTtsConstants::embeddingDim,
                         [](int64_t n) { return n == PocketTtsConstants::embeddingDim; });
}

// Reads bos_emb, text_embed_table, tokenizer and bos_before_voice in that order. The reading
// callback, when set, is told each path before use, including bos_before_voice even when that file
// is absent.
PocketTtsConstantsBundle load(const fs::path& languageRoot, const std::function<void(const fs::path&)>& reading) {
    const fs::path folder = languageRoot / "constants_bin";
    const auto read = [&](std::string_view name) {
        if (reading) reading(folder / name);
        return folder / name;
    };
    // Pins which index names which file, so the reads below cannot silently swap files.
    static_assert(requiredFiles[0] == "bos_emb.bin" && requiredFiles[1] == "text_embed_table.bin" && requiredFiles[2] == "tokenizer.model");
    PocketTtsConstantsBundle bundle;
    bundle.bosEmbedding = readFloatFile(read(requiredFiles[0]), "bos_emb", PocketTtsConstants::latentDim,
                                        [](int64_t n) { return n == PocketTtsConstants::latentDim; });
    bundle.textEmbedTable = std::make_shared<const std::vector<float>>(
        readFloatFile(read(requiredFiles[1]), "text_embed_table", PocketTtsConstants::embeddingDim,
                      [](int64_t n) { return n >= 1 && n % PocketTtsConstants::embeddingDim == 0; }));
    const fs::path tokenizerFile = read(requiredFiles[2]);
    if (!present(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string modelData = FileContents::read(tokenizerFile);
    try {
        bundle.tokenizer = std::make_shared<const SentencePieceTokenizer>(modelData);
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }
    // Without a piece of text every text would become no tokens and "speak" silence.
    if (bundle.tokenizer->maxPieceLength() == 0) throw LoadError::tokenizerLoadFailed("tokenizer.model has no pieces");
    if (reading) reading(folder / "bos_before_voice.bin");
    bundle.bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
    logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return bundle;
}

std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view data, const std::string& label) {
    const auto size = static_cast<int64_t>(data.size());
    // At least the 8-byte header-length prefix is needed.
    if (size < 8) throw LoadError::invalidSize(label + ".safetensors: too small", 8, size);
    const uint64_t headerLength = littleEndian64(data);
    // A length beyond int64 max is refused before the signed conversion.
    if (headerLength > static_cast<uint64_t>(int64Max))
        throw LoadError::invalidSize(label + ".safetensors: header length " + std::to_string(headerLength) + " exceeds Int.max", int64Max, size);
    const auto h = static_cast<int64_t>(headerLength);
    // size is at least 8 here, so size - 8 cannot underflow.
    if (h > size - 8) throw LoadError::invalidSize(label + ".safetensors: header overflow", size, h);
    Json header;
    try {
        // The JSON header occupies bytes 8 to 8+h; the data section starts right after it.
        header = Json::parse(data.substr(8, static_cast<std::size_t>(h)));
    } catch (const Json::exception& error) {
        throw LoadError::malformed(label + ".safetensors: header JSON parse failed: " + error.what());
    }
    if (!header.is_object()) throw LoadError::malformed(label + ".safetensors: header is not a JSON object");
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header.items()) {
        // The __metadata__ key and non-object entries are skipped, not rejected.
        if (key == "__metadata__" || !entry.is_object()) continue;
        tensors[key] = tensorOf(key, entry, 8 + h, size, label);
    }
    return tensors;
}

// At least one cache layer is required, and the cache and offset indices must be the same set,
// exactly 0..n-1. For example, caches at 0, 1 and 3 fail with a gap at 2.
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(std::string_view data, const std::string& voiceName) {
    const auto tensors = parseSafetensors(data, voiceName);
    const LayerTensors layers = classify(tensors);
    const std::string label = voiceName + ".safetensors: ";
    if (layers.caches.empty()) throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    const std::vector<int64_t> cacheIndices = keysOf(layers.caches), offsetIndices = keysOf(layers.offsets);
    if (cacheIndices != offsetIndices)
        throw LoadError::malformed(label + "cache/offset layer indices differ (caches: " + listText(cacheIndices) + ", offsets: " +
                                   listText(offsetIndices) + ")");
    for (std::size_t p = 0; p < cacheIndices.size(); ++p)
        if (cacheIndices[p] != static_cast<int64_t>(p))
            throw LoadError::invalidSize(label + "layer indices not contiguous (gap at " + std::to_string(p) + ")", static_cast<int64_t>(p),
                                         cacheIndices[p]);
    // Layer 0's shape is the reference: [2, 1, seq, 16, 64]. seq is bounded so that seq times
    // 2·transformerDim cannot overflow int64.
    const std::vector<int64_t>& shape = layers.caches.at(0)->shape;
    if (shape.size() != 5 || shape[0] != 2 || shape[1] != 1 || shape[3] != 16 || shape[4] != 64 || shape[2] < 0 ||
        shape[2] > int64Max / (2 * PocketTtsConstants::transformerDim))
        throw LoadError::malformed(label + "unexpected cache shape " + listText(shape));
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = shape[2];
    // Each layer must match layer 0's shape and be F32, and must have an I64 offset of shape [1].
    for (const auto& [index, cache] : layers.caches) {
        const std::string layer = std::to_string(index);
        if (cache->shape != shape)
            throw LoadError::malformed(label + "cache shape mismatch at layer " + layer + " (" + listText(cache->shape) + " vs " + listText(shape) + ")");
        if (cache->dtype != "F32") throw LoadError::malformed(label + "layer " + layer + " cache dtype " + cache->dtype + " (want F32)");
        const SafetensorsTensor& offset = *layers.offsets.at(index);
        if (offset.dtype != "I64" || offset.shape != std::vector<int64_t>{1})
            throw LoadError::malformed(label + "layer " + layer + " offset shape/dtype unexpected (" + listText(offset.shape) + ", " + offset.dtype + ")");
        // The offset is read as 8 bytes below, so a shorter span is refused first.
        if (offset.byteCount < 8)
            throw LoadError::invalidSize(label + "layer " + layer + " offset holds " + std::to_string(offset.byteCount) + " bytes", 8, offset.byteCount);
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // The span lies inside data because tensorOf bounded every tensor by the file size.
        entry.cache = floatsOf(data.substr(static_cast<std::size_t>(cache->byteOffset), static_cast<std::size_t>(cache->byteCount)));
        // The unsigned value is reinterpreted as signed, so a set top bit gives a negative offset,
        // which the next check refuses.
        entry.offset = static_cast<int64_t>(littleEndian64(data.substr(static_cast<std::size_t>(offset.byteOffset), 8)));
        // The offset becomes the cache's write position: outside the cache it would write outside it.
        if (entry.offset < 0 || entry.offset > PocketTtsConstants::kvCacheMaxLen)
            throw LoadError::invalidSize(label + "layer " + layer + " offset " + std::to_string(entry.offset) + " outside the cache",
                                         PocketTtsConstants::kvCacheMaxLen, entry.offset);
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

PocketTtsVoiceData loadVoice(const std::string& name, const fs::path& languageRoot) {
    // The sanitized name is used both for the file name and as the error label; an empty result is
    // reported as not found.
    const std::string sanitized = TtsVoiceName::sanitizedVoiceName(name);
    if (sanitized.empty()) throw LoadError::fileNotFound("invalid voice name: " + name);
    const std::string fileName = sanitized + ".safetensors";
    const fs::path file = languageRoot / "constants_bin" / fileName;
    if (!present(file)) throw LoadError::fileNotFound(fileName);
    PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(FileContents::read(file), sanitized);
    logger().info("Loaded PocketTTS voice '" + sanitized + "' from safetensors (" + std::to_string(snapshot.layers.size()) + " layers, seq=" +
                  std::to_string(snapshot.cacheSeqLen) + ")");
    // Only the snapshot is filled; the first two members are left empty and zero.
    return {{}, 0, std::make_shared<const PocketTtsVoiceCacheSnapshot>(std::move(snapshot))};
}

}  // namespace vocalith::PocketTtsConstantsLoader
