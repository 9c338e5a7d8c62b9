/*
 * Tests for loading the PocketTTS constants pack and voice snapshots. Each test builds a valid
 * constants folder with the test bundles, then overwrites, removes or truncates one file, or feeds
 * hand-built safetensors bytes straight to the parser. It then checks the thrown LoadError's case,
 * text and expected/actual counts. The allocation counter checks that a mis-sized file is refused
 * by its size without being read into memory.
 */
#include "Support/AllocationCounter.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace Loader = PocketTtsConstantsLoader;
using Case = Loader::LoadError::Case;
using testsupport::PocketTtsTestBundles;

// Creates the parent folders, then replaces the file with the given number of zero bytes; opening
// for output truncates whatever writeConstants left there.
void writeBytes(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, '\0');
}

// Runs the load and returns the LoadError it throws. If nothing is thrown, it records a non-fatal
// failure and returns a placeholder error so the caller's field checks still run. Exceptions of
// any other type are not caught.
Loader::LoadError loadFailure(const std::function<void()>& load) {
    try {
        load();
    } catch (const Loader::LoadError& error) {
        return error;
    }
    ADD_FAILURE() << "loaded";
    return Loader::LoadError::malformed("");
}

// Wraps one entry as the only tensor, named "t", in a header object, which is why the expected
// texts below name 't'.
std::string header(const std::string& entry) { return "{\"t\":" + entry + "}"; }

// The float files are checked by their whole-float count; trailing bytes are ignored.
TEST(PocketTtsConstantsLoaderTest, FloatFilesAreCheckedByCount) {
    // Counts are in whole floats of 4 bytes. Examples: 131 bytes give 32 floats plus 3 stray bytes
    // and load; 124 bytes give 31 of 32; 2048 bytes of bos_before_voice give 512 of 1024. For
    // text_embed_table, 8192 bytes (2048 floats) load, while 0 and 4092 bytes (1023 floats) fail
    // and report 1024 expected.
    const struct {
        const char* file;
        std::size_t bytes;
        bool loads;
        const char* label;
        int64_t expected;
        int64_t actual;
    } cases[] = {
        {"bos_emb.bin", 131, true, "", 0, 0},
        {"bos_emb.bin", 124, false, "bos_emb", 32, 31},
        {"text_embed_table.bin", 0, false, "text_embed_table", 1024, 0},
        {"text_embed_table.bin", 4092, false, "text_embed_table", 1024, 1023},
        {"text_embed_table.bin", 8192, true, "", 0, 0},
        {"bos_before_voice.bin", 2048, false, "bos_before_voice", 1024, 512},
    };
    // Each case starts from a fresh folder holding a complete valid pack, so only the one
    // rewritten file can make the load fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.bytes));
        testsupport::ScratchFolder folder;
        PocketTtsTestBundles::writeConstants(folder.path());
        writeBytes(folder / "constants_bin" / c.file, c.bytes);
        if (c.loads) {
            EXPECT_NO_THROW(Loader::load(folder.path()));
            continue;
        }
        // Every failing case must be invalidSize, with the file's label and both counts in floats.
        const auto error = loadFailure([&] { Loader::load(folder.path()); });
        EXPECT_EQ(error.errorCase(), Case::invalidSize);
        EXPECT_EQ(error.text(), c.label);
        EXPECT_EQ(error.expected(), c.expected);
        EXPECT_EQ(error.actual(), c.actual);
    }
    {
        // A float file of the wrong size is judged by its size alone: a 256 MB one is never read.
        testsupport::ScratchFolder big;
        PocketTtsTestBundles::writeConstants(big.path());
        // 256u << 20 is 268435456 bytes. At 4 bytes a float, that is the 64 << 20 = 67108864
        // floats the error must report.
        fs::resize_file(big / "constants_bin" / "bos_emb.bin", 256u << 20);
        const uint64_t allocated = testsupport::bytesAllocatedOnThisThread();
        const auto error = loadFailure([&] { Loader::load(big.path()); });
        // Less than 1 MiB allocated on this thread shows the file's contents were never loaded.
        EXPECT_LT(testsupport::bytesAllocatedOnThisThread() - allocated, 1u << 20);
        EXPECT_EQ(error.actual(), 64 << 20);
    }
    testsupport::ScratchFolder folder;
    // bos_before_voice is optional: without it the load succeeds with an empty optional.
    PocketTtsTestBundles::writeConstants(folder.path(), {.withoutBosBeforeVoice = true});
    const auto bundle = Loader::load(folder.path());
    EXPECT_FALSE(bundle.bosBeforeVoice.has_value());
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    // A missing tokenizer is named by its file name alone in the error text.
    fs::remove(folder / "constants_bin" / "tokenizer.model");
    EXPECT_EQ(loadFailure([&] { Loader::load(folder.path()); }).text(), "tokenizer.model");
    // A one-byte tokenizer file exists but cannot be parsed, which gives tokenizerLoadFailed
    // rather than a missing-file text.
    std::ofstream(folder / "constants_bin" / "tokenizer.model", std::ios::binary) << std::string("\x0b", 1);
    EXPECT_EQ(loadFailure([&] { Loader::load(folder.path()); }).errorCase(), Case::tokenizerLoadFailed);
}

// A tokenizer model without a piece of text would make every text no tokens: a load error.
TEST(PocketTtsConstantsLoaderTest, TokenizerWithoutPiecesIsALoadError) {
    // Both an empty file and a generated model whose only entry has empty text must fail with the
    // same "no pieces" text.
    for (const std::string& model : {std::string(), PocketTtsTestBundles::sentencePieceModel({{"", 0.0f}})}) {
        testsupport::ScratchFolder folder;
        PocketTtsTestBundles::writeConstants(folder.path());
        // trunc replaces the valid tokenizer that writeConstants wrote.
        std::ofstream(folder / "constants_bin" / "tokenizer.model", std::ios::binary | std::ios::trunc) << model;
        const auto error = loadFailure([&] { Loader::load(folder.path()); });
        EXPECT_EQ(error.errorCase(), Case::tokenizerLoadFailed);
        EXPECT_EQ(error.text(), "tokenizer.model has no pieces");
    }
}

TEST(PocketTtsConstantsLoaderTest, VoicesAreReadByTheirSanitizedName) {
    testsupport::ScratchFolder folder;
    PocketTtsTestBundles::writeConstants(folder.path());
    // The leading "../" is stripped before the file name is formed, so this loads the same voice
    // as "alba". The layer-0 cache is 2 × 4 positions × 1024 = 8192 floats.
    const auto voice = Loader::loadVoice("../alba", folder.path());
    ASSERT_NE(voice.cacheSnapshot, nullptr);
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 4);
    EXPECT_EQ(voice.cacheSnapshot->layers[5].offset, 4);
    EXPECT_EQ(voice.cacheSnapshot->layers[0].cache.size(), 2u * 4 * 1024);
    EXPECT_EQ(voice.promptLength, 0);
    // A name with nothing usable left after sanitizing is refused with its raw text; a well-formed
    // name with no file reports the file name.
    EXPECT_EQ(loadFailure([&] { Loader::loadVoice("-!", folder.path()); }).text(), "invalid voice name: -!");
    EXPECT_EQ(loadFailure([&] { Loader::loadVoice("nobody", folder.path()); }).text(), "nobody.safetensors");
}

// Header faults of a safetensors file, each with its error; the reads past the file's bytes
// that the format leaves open (a negative begin, an offset span under 8 bytes, a shape whose
// size overflows) are refused too.
TEST(PocketTtsConstantsLoaderTest, SafetensorsFaultsFailWithTheirErrors) {
    // A cache of shape [2,1,1,16,64] in F32 is 2048 floats, or bytes 0 to 8192. The I64 offset
    // then takes bytes 8192 to 8200, which is why the data is 8200 bytes.
    const std::string cache = "\"transformer.layers.0.self_attn/cache\":{\"dtype\":\"F32\",\"shape\":[2,1,1,16,64],\"data_offsets\":[0,8192]}";
    const std::string offset = "\"transformer.layers.0.self_attn/offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[8192,8200]}";
    const std::string data(8200, '\0');
    const auto file = [&](const std::string& entries) { return PocketTtsTestBundles::safetensors("{" + entries + "}", data); };
    // The safetensors format starts with an 8-byte little-endian header length. Setting byte 7,
    // the high byte, to 0x80 adds 2^63 to the length 2 of "{}", giving the 9223372036854775810 in
    // the error text.
    std::string hugeLength = PocketTtsTestBundles::safetensors("{}", "");
    hugeLength[7] = static_cast<char>(0x80);
    // An empty expected text means only the error case is checked. In "header overflow", the
    // length still says 2 but only "{" follows. In "cache shape overflowing", 2·1·(2^53+1)·16·64
    // elements come to 2^64 + 2048, past any 64-bit count.
    const struct {
        const char* name;
        std::string bytes;
        Case errorCase;
        std::string text;
    } cases[] = {
        {"seven bytes", std::string(7, '\0'), Case::invalidSize, "alba.safetensors: too small"},
        {"header length over Int.max", hugeLength, Case::invalidSize, "alba.safetensors: header length 9223372036854775810 exceeds Int.max"},
        {"header overflow", PocketTtsTestBundles::safetensors("{}", "").substr(0, 8) + "{", Case::invalidSize, "alba.safetensors: header overflow"},
        {"bad JSON", PocketTtsTestBundles::safetensors("{", ""), Case::malformed, ""},
        {"not an object", PocketTtsTestBundles::safetensors("[]", ""), Case::malformed, "alba.safetensors: header is not a JSON object"},
        {"malformed entry", PocketTtsTestBundles::safetensors(header("{\"dtype\":\"F32\"}"), ""), Case::malformed, "alba.safetensors: malformed entry 't'"},
        {"bad shape", PocketTtsTestBundles::safetensors(header("{\"dtype\":\"F32\",\"shape\":[\"x\"],\"data_offsets\":[0,0]}"), ""), Case::malformed,
         "alba.safetensors: bad shape for 't'"},
        {"shape beyond 64 bits", PocketTtsTestBundles::safetensors(header("{\"dtype\":\"F32\",\"shape\":[1e30],\"data_offsets\":[0,0]}"), ""),
         Case::malformed, "alba.safetensors: bad shape for 't'"},
        {"bad offsets", PocketTtsTestBundles::safetensors(header("{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,\"4\"]}"), ""),
         Case::malformed, "alba.safetensors: bad offsets for 't'"},
        {"negative span", PocketTtsTestBundles::safetensors(header("{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[8,4]}"), std::string(8, '\0')),
         Case::invalidSize, "alba.safetensors: negative span for 't'"},
        {"negative begin", PocketTtsTestBundles::safetensors(header("{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[-8,4]}"), std::string(8, '\0')),
         Case::invalidSize, "alba.safetensors: negative begin for 't'"},
        {"tensor past the file", PocketTtsTestBundles::safetensors(header("{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,9]}"), std::string(8, '\0')),
         Case::invalidSize, "alba.safetensors: tensor 't' overflows file"},
        {"no caches", file(""), Case::invalidSize, "alba.safetensors: no transformer.layers.*.self_attn/cache entries"},
        {"indices differ", file(cache), Case::malformed, "alba.safetensors: cache/offset layer indices differ (caches: [0], offsets: [])"},
        {"offset dtype", file(cache + "," + std::string(offset).replace(offset.find("I64"), 3, "I32")), Case::malformed,
         "alba.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"},
        {"offset span under 8 bytes", file(cache + "," + std::string(offset).replace(offset.find("8200"), 4, "8196")), Case::invalidSize,
         "alba.safetensors: layer 0 offset holds 4 bytes"},
        {"cache shape overflowing", file(std::string(cache).replace(cache.find("2,1,1,"), 6, "2,1,9007199254740993,") + "," + offset),
         Case::malformed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes go straight to loadVoiceSnapshot, with no file on disk, so each case tests the
        // parser and the snapshot checks alone.
        const auto error = loadFailure([&] { Loader::loadVoiceSnapshot(c.bytes, "alba"); });
        // plainText is printed on a case mismatch so the wrong error can be seen.
        EXPECT_EQ(error.errorCase(), c.errorCase) << error.plainText();
        if (!c.text.empty()) {
            EXPECT_EQ(error.text(), c.text);
        }
    }
    // The valid pair loads: 2048 floats over a leading 2 and 1024 floats per position gives a
    // cache length of 1.
    EXPECT_EQ(Loader::loadVoiceSnapshot(file(cache + "," + offset), "alba").cacheSeqLen, 1);
}

TEST(PocketTtsConstantsLoaderTest, SnapshotLayersMustBeContiguousAndAlike) {
    const auto voice = PocketTtsTestBundles::safetensorsVoice(2, 3);
    // Six entries: a cache and an offset for each of three layers.
    const auto parsed = Loader::parseSafetensors(voice, "alba");
    EXPECT_EQ(parsed.size(), 6u);
    // Layer 1 renamed to 3: the indices 0, 2, 3 break at position 1.
    std::string gap = voice;
    // "layers." is 7 characters, so at + 7 is the layer digit. After the replacement the next
    // search from at no longer matches here, so the loop moves on.
    for (std::size_t at = gap.find("layers.1."); at != std::string::npos; at = gap.find("layers.1.", at)) gap[at + 7] = '3';
    const auto error = loadFailure([&] { Loader::loadVoiceSnapshot(gap, "alba"); });
    EXPECT_EQ(error.text(), "alba.safetensors: layer indices not contiguous (gap at 1)");
    // Position 1 should hold index 1 but holds 2, the lowest index after the gap.
    EXPECT_EQ(error.expected(), 1);
    EXPECT_EQ(error.actual(), 2);
}

// A stored offset is the cache's write position: one outside the cache is refused, so no
// position beyond float precision or below zero reaches the models.
TEST(PocketTtsConstantsLoaderTest, StoredOffsetsOutsideTheCacheAreRefused) {
    // For this voice the offset may run from 0 to 512 inclusive: 512 itself loads, while 513,
    // negatives, 2^31 and the int64 minimum are refused.
    const struct {
        int64_t offset;
        bool loads;
    } cases[] = {{0, true}, {512, true}, {-1, false}, {513, false}, {int64_t{1} << 31, false}, {std::numeric_limits<int64_t>::min(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const std::string voice = PocketTtsTestBundles::safetensorsVoice(1, 2, c.offset);
        if (c.loads) {
            EXPECT_EQ(Loader::loadVoiceSnapshot(voice, "alba").layers[1].offset, c.offset);
            continue;
        }
        const auto error = loadFailure([&] { Loader::loadVoiceSnapshot(voice, "alba"); });
        EXPECT_EQ(error.errorCase(), Case::invalidSize);
        EXPECT_EQ(error.text(), "alba.safetensors: layer 0 offset " + std::to_string(c.offset) + " outside the cache");
        // actual carries the refused offset unchanged, even at the int64 minimum.
        EXPECT_EQ(error.actual(), c.offset);
    }
}

// Every truncation of a small voice file fails with a LoadError and reads nothing past its end.
TEST(PocketTtsConstantsLoaderTest, EveryTruncationOfAVoiceFileFailsCleanly) {
    const std::string voice = PocketTtsTestBundles::safetensorsVoice(1, 1);
    // Every prefix under 600 bytes is tried, then every 97th length, so each header byte is cut at
    // least once and the test stays short. Each prefix must throw a LoadError rather than read
    // past its end or throw another type.
    for (std::size_t length = 0; length < voice.size(); length += (length < 600 ? 1 : 97)) {
        SCOPED_TRACE(length);
        EXPECT_THROW(Loader::loadVoiceSnapshot(std::string_view(voice).substr(0, length), "alba"), Loader::LoadError);
    }
}

}  // namespace
}  // namespace vocalith
