/*
 * Tests the Supertonic3 error messages, voice names, vector-estimator variants and file names,
 * config decoding, and voice-style file loading. Most checks compare a static API against fixed
 * strings or values, so any change to a message or file name must be matched here. The voice-style
 * tests write JSON into a scratch folder owned by the fixture and load it back. They then check
 * either the flattened values or the exact error case and message start.
 */
#include "Support/ScratchFolder.hpp"
#include "Support/Supertonic3TestBundles.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::Supertonic3TestBundles;

TEST(Supertonic3ErrorTest, DescriptionsAndPlainText) {
    // Each error's what() must equal its text exactly, including the trailing period on some
    // messages and its absence on others.
    const std::vector<std::pair<Supertonic3Error, std::string>> cases = {
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad op"), "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad op)"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 16, 8}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
        {Supertonic3Error::textTooLong(80, 70), "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
        {Supertonic3Error::inferenceFailed("vocoder", "missing 'wav' output"), "Supertonic3 vocoder inference failed: missing 'wav' output"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1, 8]", "len=3"), "Supertonic3 tensor tensor shape mismatch: expected [1, 8], got len=3"},
        {Supertonic3Error::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
        {Supertonic3Error::configLoadFailed("x"), "Supertonic3 tts.json load failed: x"},
        {Supertonic3Error::unicodeIndexerLoadFailed("x"), "Supertonic3 unicode_indexer.json load failed: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // Only the start and end of the language list are pinned, so languages may be added in the
    // middle without breaking the test.
    const std::string unsupported = Supertonic3Error::unsupportedLanguage("xx").what();
    EXPECT_EQ(unsupported.rfind("Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, ", 0), 0u) << unsupported;
    EXPECT_TRUE(unsupported.ends_with(", uk, vi, na")) << unsupported;
    // plainText gives the case name, with any string argument quoted in parentheses.
    EXPECT_EQ(Supertonic3Error::notInitialized().plainText(), "notInitialized");
    EXPECT_EQ(Supertonic3Error::downloadFailed("gone").plainText(), "downloadFailed(\"gone\")");
}

TEST(Supertonic3VoiceTest, NamesAndFiles) {
    // fromName ignores case, so "M3" gives m3.
    EXPECT_EQ(Supertonic3Voices::fromName("f5"), Supertonic3Voice::f5);
    EXPECT_EQ(Supertonic3Voices::fromName("M3"), Supertonic3Voice::m3);
    // fromRawValue matches exactly and does not accept "f5", which fromName does accept.
    EXPECT_EQ(Supertonic3Voices::fromRawValue("f5"), std::nullopt);
    EXPECT_EQ(Supertonic3Voices::fromName("M6"), std::nullopt);
    // The default voice's file name is a relative path inside a voice_styles folder.
    EXPECT_EQ(Supertonic3Voices::fileName(Supertonic3Voices::defaultVoice), "voice_styles/M1.json");
    EXPECT_EQ(Supertonic3Voices::allCases.size(), 10u);
}

TEST(Supertonic3VectorEstimatorTest, VariantsAndFiles) {
    using VE = Supertonic3VectorEstimator;
    using Q = Supertonic3Quantization;
    // fp16Dynamic has no download variant, while the quantized kinds name theirs as
    // kind-quantization.
    EXPECT_EQ(VE::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(VE::aneBucketed(Q::int6).downloadVariant(), "ane-int6");
    EXPECT_EQ(VE::dynamic(Q::int8).downloadVariant(), "dyn-int8");
    EXPECT_EQ(VE::defaultOption(), VE::aneBucketed(Q::int4));
    EXPECT_EQ(VE::fp16Dynamic(), VE::fp16Dynamic());
    // Equality compares the quantization as well as the kind.
    EXPECT_FALSE(VE::dynamic(Q::int8) == VE::dynamic(Q::int4));
    EXPECT_EQ(VE::dynamic(Q::int4).anyLengthFile(), "VectorEstimatorVariants/VectorEstimator_int4.mlmodelc");
    EXPECT_EQ(VE::fp16Dynamic().anyLengthFile(), "VectorEstimator.mlmodelc");
    // The bucketed kind has no any-length file and names one file per bucket length instead, for
    // example L256 for 256.
    EXPECT_EQ(VE::aneBucketed(Q::int8).anyLengthFile(), std::nullopt);
    EXPECT_EQ(VE::aneBucketed(Q::int8).bucketFile(256), "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc");
    EXPECT_EQ(Supertonic3Quantizations::fromRawValue("int6"), Q::int6);
    EXPECT_EQ(Supertonic3Quantizations::fromRawValue("q8"), std::nullopt);
}

TEST(Supertonic3ConfigTest, DecodesTheFourKeysAndRefusesTheRest) {
    // Only four keys are read; "extra" and "x" are ignored.
    const Supertonic3Config read = Supertonic3Config::decode(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "extra": 1}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}, "x": []})");
    EXPECT_EQ(read.ae.sampleRate, 24000);
    // samplesPerLatentFrame is base_chunk_size × chunk_compress_factor = 256×4 = 1024, and
    // latentChannels is latent_dim × chunk_compress_factor = 16×4 = 64.
    EXPECT_EQ(read.samplesPerLatentFrame(), 1024);
    EXPECT_EQ(read.latentChannels(), 64);
    // encoded() followed by decode must give back an equal config.
    EXPECT_EQ(Supertonic3Config::decode(read.encoded().dump()), read);
    // The defaults match the refused examples' values: 512×6 = 3072 and 24×6 = 144.
    EXPECT_EQ(Supertonic3Config::defaults().samplesPerLatentFrame(), 3072);
    EXPECT_EQ(Supertonic3Config::defaults().latentChannels(), 144);
    // In order, the refused inputs are: a missing latent_dim, a missing base_chunk_size, a string
    // value, a fractional value, a zero, a negative, a value too large for the field, a top-level
    // array, and truncated JSON.
    const std::vector<std::string> refused = {
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6}})",
        R"({"ae": {"sample_rate": 44100}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
        R"({"ae": {"sample_rate": "44100", "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
        R"({"ae": {"sample_rate": 44100.5, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": -6, "latent_dim": 24}})",
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 99999999999}})",
        R"([1, 2])",
        R"({"ae": )",
    };
    // Any exception type counts here; only the failure itself is checked.
    for (const std::string& text : refused) EXPECT_ANY_THROW(Supertonic3Config::decode(text)) << text;
}

class Supertonic3VoiceStyleFileTest : public ::testing::Test {
protected:
    // Writes text to a file in the scratch folder and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto file = scratch / name;
        // The unnamed stream closes at the end of this statement, so the text is flushed before
        // the path is returned.
        std::ofstream(file) << text;
        return file;
    }
    // Each test gets its own scratch folder through the fixture.
    testsupport::ScratchFolder scratch;
};

TEST_F(Supertonic3VoiceStyleFileTest, LoadsAndFlattensAStyleFile) {
    Supertonic3TestBundles::writeVoiceStyle(scratch / "F2.json", 0.75f);
    const Supertonic3VoiceStyle style = Supertonic3VoiceStyle::load(scratch / "F2.json");
    // The style name comes from the file name without its extension.
    EXPECT_EQ(style.name, "F2");
    EXPECT_EQ(style.ttlDims, (std::vector<int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<int64_t>{1, 8, 16}));
    // Values from the file must equal the flattened values of the in-memory style built from the
    // same seed value.
    EXPECT_EQ(style.ttlValues, Supertonic3TestBundles::voiceStyle(0.75f).ttlValues);
    EXPECT_EQ(style.dpValues, Supertonic3TestBundles::voiceStyle(0.75f).dpValues);
}

// Each malformed file fails with the loader's own error, never another exception.
TEST_F(Supertonic3VoiceStyleFileTest, MalformedFilesFailClearly) {
    // Both fragments have the expected dims; each case below breaks one part and keeps the other
    // fragment valid.
    const std::string ttl = R"("style_ttl": {"data": [[[0.5]]], "dims": [1, 50, 256], "type": "float32"})";
    const std::string dp = R"("style_dp": {"data": [[[0.5, 1]]], "dims": [1, 8, 16], "type": "float32"})";
    struct Case {
        std::string name;
        std::string text;
        Supertonic3Error::Case expected;
        std::string message;
    };
    // The first two cases are shape mismatches, and the rest are decode failures: a missing type,
    // data nested two deep instead of three, a string in the data, a fractional dim, a top-level
    // array, values beyond float range in either direction, and truncated JSON.
    const std::vector<Case> cases = {
        {"dp_transposed.json", "{" + ttl + R"(, "style_dp": {"data": [], "dims": [1, 16, 8], "type": "float32"}})",
         Supertonic3Error::Case::voiceStyleShapeMismatch, "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
        {"ttl_short.json", R"({"style_ttl": {"data": [], "dims": [50, 256], "type": "f"}, )" + dp + "}",
         Supertonic3Error::Case::voiceStyleShapeMismatch, "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {"no_type.json", "{" + ttl + R"(, "style_dp": {"data": [], "dims": [1, 8, 16]}})", Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
        {"two_deep.json", R"({"style_ttl": {"data": [[0.5]], "dims": [1, 50, 256], "type": "f"}, )" + dp + "}",
         Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
        {"text_value.json", R"({"style_ttl": {"data": [[["a"]]], "dims": [1, 50, 256], "type": "f"}, )" + dp + "}",
         Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
        {"fraction_dim.json", R"({"style_ttl": {"data": [], "dims": [1, 50.5, 256], "type": "f"}, )" + dp + "}",
         Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
        {"array.json", "[]", Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
        {"beyond_float.json", R"({"style_ttl": {"data": [[[1e39]]], "dims": [1, 50, 256], "type": "f"}, )" + dp + "}",
         Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
        {"below_float.json", R"({"style_ttl": {"data": [[[-1e300]]], "dims": [1, 50, 256], "type": "f"}, )" + dp + "}",
         Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
        {"truncated.json", "{" + ttl, Supertonic3Error::Case::voiceStyleLoadFailed, "decode: "},
    };
    for (const Case& c : cases) {
        const auto file = write(c.name, c.text);
        try {
            Supertonic3VoiceStyle::load(file);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.name << ": " << error.what();
            // Decode failures carry a prefix naming the file, followed by "decode: ". Shape
            // mismatches have no prefix and are compared against their whole message start.
            const std::string prefix = "Supertonic3 voice style load failed at " + file.string() + ": ";
            const std::string expected = c.expected == Supertonic3Error::Case::voiceStyleLoadFailed ? prefix + c.message : c.message;
            // rfind(expected, 0) == 0 means the message starts with expected.
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << c.name << ": " << error.what();
        }
    }
    try {
        // A missing file is reported as voiceStyleLoadFailed as well.
        Supertonic3VoiceStyle::load(scratch / "absent.json");
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::voiceStyleLoadFailed);
    }
}

// The data's count is not checked against the dims at load; the style tensors refuse it later.
TEST_F(Supertonic3VoiceStyleFileTest, DataCountIsNotCheckedAtLoad) {
    // The ragged data is flattened in reading order to 1, 2, 3, although the dims ask for 12800
    // values.
    const std::string text = R"({"style_ttl": {"data": [[[1, 2], [3]]], "dims": [1, 50, 256], "type": "float32"},
                                 "style_dp": {"data": [[[4]]], "dims": [1, 8, 16], "type": "float32"}})";
    const Supertonic3VoiceStyle style = Supertonic3VoiceStyle::load(write("short.json", text));
    EXPECT_EQ(style.ttlValues, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(style.dpValues, (std::vector<float>{4}));
}

}  // namespace
}  // namespace vocalith
