/*
 * Tests PCMConverter: resampling a tone keeps its frequency, level and length, several channels
 * mix down to their mean, 16-bit input is scaled to ±1, running out of input is reported and
 * recovered from, and buffers of the wrong format are refused. Most tests drive the converter as a
 * pull loop: each `convert` call fills one output buffer, and asks a callback for input blocks as
 * it needs them. `convertInPieces` wraps that loop for an interleaved float source cut into fixed
 * pieces, and collects channel 0 until the end of the stream.
 */
#include "Platform/Audio/PCMConverter.hpp"
#include "Support/AudioTestFiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace audio;

namespace {

// The result of convertInPieces: channel 0 of every output buffer in order, how many convert calls
// it took, and the status of the last call.
struct Conversion {
    std::vector<float> samples;
    int calls = 0;
    PCMConverter::OutputStatus lastStatus = PCMConverter::OutputStatus::haveData;
};

// Feeds `input` in pieces of `piece` frames and collects channel 0 of every output buffer of
// `outputFrames` frames until the converter reports the end of the stream.
Conversion convertInPieces(PCMConverter& converter, const std::vector<float>& input, uint32_t piece,
                           uint32_t outputFrames) {
    // A single block is refilled on each request, so every pointer the callback returns is this
    // same buffer.
    auto block = PCMBuffer::make(converter.inputFormat(), piece);
    auto output = PCMBuffer::make(converter.outputFormat(), outputFrames);
    const uint32_t channels = converter.inputFormat().channelCount();
    size_t position = 0;
    // The requested frame count is ignored; each call hands over up to `piece` frames.
    const PCMConverter::InputBlock next = [&](uint32_t, PCMConverter::InputStatus& status) -> const PCMBuffer* {
        // Frames left in the source: with 88200 frames, pieces of 1000 and the position at 88000,
        // this gives 200, and on the next call 0, which ends the stream.
        const size_t frames = std::min<size_t>(piece, input.size() / channels - position);
        if (frames == 0) {
            status = PCMConverter::InputStatus::endOfStream;
            return nullptr;
        }
        // The source is interleaved; the block is laid out as its format says.
        for (size_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < channels; ++c) {
                const float value = input[(position + i) * channels + c];
                // An interleaved block has one plane indexed i × channels + c; a deinterleaved one
                // has a plane per channel, indexed by frame.
                if (block->format().isInterleaved()) block->floatChannelData()[0][i * channels + c] = value;
                else block->floatChannelData()[c][i] = value;
            }
        }
        block->setFrameLength(static_cast<uint32_t>(frames));
        position += frames;
        status = PCMConverter::InputStatus::haveData;
        return block.get();
    };
    Conversion result;
    std::string error;
    for (;;) {
        result.lastStatus = converter.convert(*output, error, next);
        ++result.calls;
        EXPECT_NE(result.lastStatus, PCMConverter::OutputStatus::error) << error;
        // The EXPECT records the failure; this break keeps the loop from collecting output that an
        // error left undefined.
        if (result.lastStatus == PCMConverter::OutputStatus::error) break;
        result.samples.insert(result.samples.end(), output->floatChannelData()[0],
                              output->floatChannelData()[0] + output->frameLength());
        if (result.lastStatus == PCMConverter::OutputStatus::endOfStream) break;
        // This bounds the loop if the converter never reports endOfStream, so a fault fails the
        // test rather than hanging it.
        if (result.calls > 100000) break;
    }
    return result;
}

}  // namespace

TEST(PCMConverterTest, ResamplesToneKeepingFrequencyLevelAndLengthForBothAlgorithms) {
    // Two seconds at 44.1 kHz is 88200 frames, which is 32000 frames at 16 kHz.
    const auto input = testsupport::sineWave(440, 44100, 44100 * 2);
    const struct {
        PCMConverter::Algorithm algorithm;
        // The cases use one whole-input piece, small pieces, and output sizes such as 333 and 5945
        // that do not divide the stream evenly, so state must carry across calls at both ends.
        uint32_t piece, outputFrames;
    } cases[] = {
        {PCMConverter::Algorithm::mastering, 44100 * 2, 32000},
        {PCMConverter::Algorithm::mastering, 1000, 333},
        {PCMConverter::Algorithm::normal, 16384, 5945},
        {PCMConverter::Algorithm::normal, 100, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "piece " << c.piece << " output " << c.outputFrames);
        auto converter = PCMConverter::make(*AudioFormat::standard(44100, 1), *AudioFormat::standard(16000, 1));
        ASSERT_TRUE(converter);
        converter->setSampleRateConverterAlgorithm(c.algorithm);
        converter->setSampleRateConverterQuality(127);
        const auto result = convertInPieces(*converter, input, c.piece, c.outputFrames);
        // The full flush delivers the tail: the output is the input's length at the new rate.
        EXPECT_NEAR(static_cast<double>(result.samples.size()), 32000, 2);
        // Measuring only samples 2000 to 30000 leaves out the start-up and tail of the filter.
        EXPECT_NEAR(testsupport::zeroCrossingFrequency(result.samples, 16000, 2000, 30000), 440, 0.5);
        // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354.
        EXPECT_NEAR(testsupport::rms(result.samples, 2000, 30000), 0.5 / std::sqrt(2.0), 0.002);
        const auto expected = testsupport::sineWave(440, 16000, 32000);
        // Comparing samples directly against a freshly made 16 kHz sine also requires that the
        // output is not shifted in time by more than the tolerance allows.
        for (size_t i = 2000; i < 30000; i += 101) ASSERT_NEAR(result.samples[i], expected[i], 0.01) << i;
    }
}

TEST(PCMConverterTest, SeveralChannelsBecomeTheirMeanInEveryLayout) {
    const struct {
        CommonFormat common;
        bool interleaved;
        uint32_t channels;
        double inputRate;
    } cases[] = {
        {CommonFormat::pcmFormatFloat32, false, 2, 16000},
        {CommonFormat::pcmFormatFloat32, true, 2, 16000},
        {CommonFormat::pcmFormatFloat32, false, 6, 16000},
        {CommonFormat::pcmFormatFloat32, true, 2, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, interleaved " << c.interleaved);
        // One second of input per case; at 16 kHz output that is 16000 frames whatever the input
        // rate.
        const size_t frames = static_cast<size_t>(c.inputRate);
        std::vector<float> interleaved(frames * c.channels);
        // Channel k holds the constant 0.1 × (k + 1): the mean is 0.05 × (c + 1).
        for (size_t i = 0; i < frames; ++i) {
            // For example, 2 channels hold 0.1 and 0.2, with mean 0.15 = 0.05 × 3; 6 channels hold
            // 0.1 to 0.6, with mean 0.35 = 0.05 × 7.
            for (uint32_t k = 0; k < c.channels; ++k) interleaved[i * c.channels + k] = 0.1f * (k + 1);
        }
        auto converter = PCMConverter::make(*AudioFormat::make(c.common, c.inputRate, c.channels, c.interleaved),
                                            *AudioFormat::standard(16000, 1));
        ASSERT_TRUE(converter);
        const auto result = convertInPieces(*converter, interleaved, 4096, 4096);
        ASSERT_NEAR(static_cast<double>(result.samples.size()), 16000, 2);
        const float mean = 0.05f * static_cast<float>(c.channels + 1);
        // The first and last 500 samples are skipped to stay clear of the resampler's edges in the
        // 48 kHz case.
        for (size_t i = 500; i < 15500; i += 37) ASSERT_NEAR(result.samples[i], mean, 1e-3) << i;
    }
}

TEST(PCMConverterTest, SixteenBitInputIsScaledToUnitRange) {
    auto converter = PCMConverter::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 1, true),
                                        *AudioFormat::standard(16000, 1));
    ASSERT_TRUE(converter);
    auto block = PCMBuffer::make(converter->inputFormat(), 4);
    const int16_t values[] = {0, 16384, -32768, 32767};
    std::memcpy(block->int16ChannelData()[0], values, sizeof values);
    block->setFrameLength(4);
    auto output = PCMBuffer::make(converter->outputFormat(), 16);
    bool given = false;
    std::string error;
    const auto status = converter->convert(*output, error, [&](uint32_t, PCMConverter::InputStatus& s) -> const PCMBuffer* {
        s = given ? PCMConverter::InputStatus::endOfStream : PCMConverter::InputStatus::haveData;
        // The block is handed over once; every later request reports endOfStream.
        return given ? nullptr : (given = true, block.get());
    });
    ASSERT_EQ(status, PCMConverter::OutputStatus::haveData);
    ASSERT_EQ(output->frameLength(), 4u);
    // Scaling divides by 32768: 16384 gives 0.5, -32768 gives exactly -1, and 32767 gives just
    // under 1.
    const float expected[] = {0.0f, 0.5f, -1.0f, 32767.0f / 32768};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(output->floatChannelData()[0][i], expected[i]);
    // The end was already seen in the first call, so a null callback is passed: the test expects
    // endOfStream without the converter asking for input again.
    EXPECT_EQ(converter->convert(*output, error, nullptr), PCMConverter::OutputStatus::endOfStream);
}

TEST(PCMConverterTest, InputRunningDryIsReportedAndConversionResumes) {
    // Same rate in and out, so the 10 frames given come back as 10.
    auto converter = PCMConverter::make(*AudioFormat::standard(16000, 1), *AudioFormat::standard(16000, 1));
    auto block = PCMBuffer::make(converter->inputFormat(), 10);
    auto output = PCMBuffer::make(converter->outputFormat(), 100);
    std::string error;
    auto dry = [](uint32_t, PCMConverter::InputStatus& s) -> const PCMBuffer* {
        s = PCMConverter::InputStatus::noDataNow;
        return nullptr;
    };
    // With nothing buffered and no data now, the call returns inputRanDry and an empty output, and
    // the converter stays usable.
    EXPECT_EQ(converter->convert(*output, error, dry), PCMConverter::OutputStatus::inputRanDry);
    EXPECT_EQ(output->frameLength(), 0u);
    bool given = false;
    auto once = [&](uint32_t, PCMConverter::InputStatus& s) -> const PCMBuffer* {
        s = given ? PCMConverter::InputStatus::noDataNow : PCMConverter::InputStatus::haveData;
        block->setFrameLength(10);
        return given ? nullptr : (given = true, block.get());
    };
    // The callback returns noDataNow after its one block, yet the status is haveData because
    // frames were produced.
    EXPECT_EQ(converter->convert(*output, error, once), PCMConverter::OutputStatus::haveData);
    EXPECT_EQ(output->frameLength(), 10u);
}

TEST(PCMConverterTest, RefusesBuffersOfAnotherFormat) {
    // The converter takes 16 kHz stereo to 8 kHz mono, so both a 16 kHz mono output buffer and a
    // mono input block mismatch it.
    auto converter = PCMConverter::make(*AudioFormat::standard(16000, 2), *AudioFormat::standard(8000, 1));
    auto wrongOutput = PCMBuffer::make(*AudioFormat::standard(16000, 1), 10);
    std::string error;
    // The output buffer is checked before any input is asked for, which is why a null callback is
    // allowed here.
    EXPECT_EQ(converter->convert(*wrongOutput, error, nullptr), PCMConverter::OutputStatus::error);
    EXPECT_FALSE(error.empty());
    auto wrongInput = PCMBuffer::make(*AudioFormat::standard(16000, 1), 10);
    wrongInput->setFrameLength(10);
    auto output = PCMBuffer::make(converter->outputFormat(), 10);
    auto give = [&](uint32_t, PCMConverter::InputStatus& s) -> const PCMBuffer* {
        s = PCMConverter::InputStatus::haveData;
        return wrongInput.get();
    };
    EXPECT_EQ(converter->convert(*output, error, give), PCMConverter::OutputStatus::error);
}
