/*
 * Checks that the audio converter turns whole files (float WAV and a 16-bit FLAC transcode), float
 * arrays, planar and interleaved PCM buffers and capture sample buffers into mono float samples at
 * its target rate, which is 16 kHz when constructed with no arguments. It also checks that the WAV
 * writer produces a byte-exact header and 16-bit samples. Expected values come from generated sine
 * waves compared within tolerances, channel means traced by hand, and raw header bytes read back
 * little-endian. File tests work inside a ScratchFolder. Error tests check both the error case and
 * the exact message text.
 */
#include "Platform/Audio/AudioFile.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

using namespace vocalith;
using audio::AudioFormat;
using audio::CommonFormat;
using audio::PCMBuffer;
using testsupport::ScratchFolder;

namespace {

// A non-interleaved float buffer whose channel c holds `channels[c]`.
audio::PCMBufferPtr planarBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    // The frame count is the length of channel 0, and each channel is copied whole into its own
    // plane, so every channel passed in here has that same length.
    const auto frames = static_cast<uint32_t>(channels[0].size());
    auto buffer = PCMBuffer::make(*AudioFormat::standard(rate, static_cast<uint32_t>(channels.size())), frames);
    for (size_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    }
    // The buffer's frame length starts at zero, so without this call the buffer converts to
    // nothing, as the empty-input test shows.
    buffer->setFrameLength(frames);
    return buffer;
}

// SampleBuffer takes its data as raw bytes, so the floats are copied byte for byte in the
// machine's own byte order.
std::vector<std::byte> bytesOf(const std::vector<float>& samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

}  // namespace

TEST(AudioConverterTest, WholeFilesBecomeMonoAtTheTargetRate) {
    ScratchFolder folder;
    // 2 s at 48 kHz, stereo: a 440 Hz tone on the left, silence on the right (mean: half level).
    const auto tone = testsupport::sineWave(440, 48000, 96000, 0.8f);
    std::vector<float> interleaved;
    // Each left sample is followed by a zero right sample, so the file is interleaved stereo with
    // a silent right channel.
    for (float x : tone) interleaved.insert(interleaved.end(), {x, 0.0f});
    const auto wav = folder / "stereo.wav";
    testsupport::writeFloatWav(wav, interleaved, 48000, 2);
    const auto flac = folder / "stereo.flac";
    // With 16-bit samples the FLAC path also covers compressed decoding and quantisation, which is
    // why the comparisons below have tolerances.
    testsupport::transcode(wav, flac, "-sample_fmt s16");
    for (const auto& path : {wav, flac}) {
        SCOPED_TRACE(path.string());
        const auto samples = AudioConverter().resampleAudioFile(path);
        // 96000 frames at 48 kHz become 96000 / 3 = 32000 at 16 kHz; the ±2 allows for the
        // resampler's edges.
        EXPECT_NEAR(static_cast<double>(samples.size()), 32000, 2);
        EXPECT_NEAR(testsupport::zeroCrossingFrequency(samples, 16000, 1000, 31000), 440, 0.5);
        // The mono mix is the channel mean, so a 0.8 tone with silence gives amplitude 0.4, and
        // the RMS of a sine is amplitude / √2 ≈ 0.283. The 1000 to 31000 window leaves out the
        // edges.
        EXPECT_NEAR(testsupport::rms(samples, 1000, 31000), 0.4 / std::sqrt(2.0), 0.003);
        const auto expected = testsupport::sineWave(440, 16000, 32000, 0.4f);
        // Checking every 89th sample spreads the checks over the window; ASSERT stops at the first
        // mismatch and reports its index.
        for (size_t i = 1000; i < 31000; i += 89) ASSERT_NEAR(samples[i], expected[i], 0.005) << i;
    }
    // A file already at the target rate and mono comes back sample for sample.
    const auto mono = folder / "mono.wav";
    const auto original = testsupport::sineWave(1000, 16000, 20000);
    testsupport::writeFloatWav(mono, original, 16000, 1);
    // Exact equality holds because a float WAV that is already mono at the target rate has nothing
    // to quantise or resample.
    EXPECT_EQ(AudioConverter().resampleAudioFile(mono), original);
    // And at another target rate.
    EXPECT_NEAR(static_cast<double>(AudioConverter(8000.0, false).resampleAudioFile(mono).size()), 10000, 2);
}

// A compressed file's stated length cannot be checked against its bytes: a FLAC header claiming
// 2^36 − 1 samples for one second of audio gets no room for the claim.
TEST(AudioConverterTest, AnUncheckableClaimedLengthReservesNothing) {
    ScratchFolder folder;
    const auto wav = folder / "second.wav";
    testsupport::writeFloatWav(wav, testsupport::sineWave(440, 16000, 16000), 16000, 1);
    const auto flac = folder / "second.flac";
    testsupport::transcode(wav, flac, "-sample_fmt s16");
    std::fstream file(flac, std::ios::in | std::ios::out | std::ios::binary);
    // The total sample count: the low 4 bits of STREAMINFO byte 13 and its bytes 14 to 17.
    file.seekg(8 + 13);
    // STREAMINFO data starts at byte 8, after the 4-byte stream marker and the 4-byte block
    // header. OR-ing with 0x0F sets the count's top four bits and keeps the other fields that
    // share this byte.
    const char low = static_cast<char>(file.get() | 0x0F);
    file.seekp(8 + 13);
    // The next four bytes at 0xFF make all 36 bits of the total sample count ones.
    file.write(&low, 1).write("\xFF\xFF\xFF\xFF", 4);
    file.close();
    const auto samples = AudioConverter().resampleAudioFile(flac);
    // The decoder still has to return the real one second of audio, about 16000 samples at the
    // default rate.
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 2);
    // A reservation sized by the claimed count would be 2^36 − 1 floats, about 256 GiB, so a
    // capacity under 2^20 shows that the claim was not used for sizing.
    EXPECT_LT(samples.capacity(), size_t{1} << 20);
}

TEST(AudioConverterTest, EmptyInputsGiveEmptyResultsAndBadFilesGiveTheFileError) {
    ScratchFolder folder;
    // A header with no frames: the result must be empty, not an error.
    testsupport::writeFloatWav(folder / "empty.wav", {}, 44100, 2);
    AudioConverter converter;
    EXPECT_TRUE(converter.resampleAudioFile(folder / "empty.wav").empty());
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    // Room for 16 frames but a frame length of zero, which counts as no input.
    auto noFrames = PCMBuffer::make(*AudioFormat::standard(44100, 2), 16);
    EXPECT_TRUE(converter.resampleBuffer(*noFrames).empty());
    // 5000 copies of one byte under an audio extension, which no decoder accepts.
    std::ofstream(folder / "noise.mp3") << std::string(5000, '\x5a');
    // Both a missing file and an unreadable one surface as the file layer's AudioFileError, not a
    // converter error.
    EXPECT_THROW(converter.resampleAudioFile(folder / "missing.wav"), audio::AudioFileError);
    EXPECT_THROW(converter.resampleAudioFile(folder / "noise.mp3"), audio::AudioFileError);
}

TEST(AudioConverterTest, ArraysAtTheTargetRateAreReturnedUnchanged) {
    const auto samples = testsupport::sineWave(300, 16000, 1234);
    // At the target rate an array comes back unchanged.
    EXPECT_EQ(AudioConverter().resample(samples, 16000), samples);
    const auto down = AudioConverter().resample(testsupport::sineWave(300, 48000, 48000), 48000);
    // 48000 samples at 48 kHz make one second, so 16000 at the default rate.
    EXPECT_NEAR(static_cast<double>(down.size()), 16000, 2);
    const auto up = AudioConverter(48000.0, false).resample(testsupport::sineWave(300, 16000, 16000), 16000);
    EXPECT_NEAR(static_cast<double>(up.size()), 48000, 3);
    // Upsampling by 3 must keep the 300 Hz pitch, measured away from both edges.
    EXPECT_NEAR(testsupport::zeroCrossingFrequency(up, 48000, 3000, 45000), 300, 0.5);
}

// A claimed source rate outside what an audio file may have is refused before anything is sized
// by it: 10 s of samples "at 1 Hz" would otherwise convert to gigabytes.
TEST(AudioConverterTest, SourceRatesOutsideTheFileRangeAreRefused) {
    // Ten seconds at 16 kHz, which at a claimed 1 Hz would need 160000 × 16000 output samples.
    const std::vector<float> samples(160000, 0.25f);
    // The rates are values just past each bound, zero, a negative, infinity and NaN.
    for (const double rate : {1.0, 999.0, 1000001.0, 0.0, -16000.0, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
        try {
            AudioConverter().resample(samples, rate);
            // Reached only if no exception was thrown for this rate.
            ADD_FAILURE() << "no failure at " << rate;
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(error.errorCase(), AudioConverterError::Case::conversionFailed) << rate;
            EXPECT_NE(std::string(error.what()).find("Hz is outside 1 kHz to 1 MHz"), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(AudioConverter().resample({}, 1.0), AudioConverterError);
    // Both bounds are inclusive: 1000 samples at 1 kHz and 10^6 samples at 1 MHz are each one
    // second, 16000 samples out.
    EXPECT_NEAR(static_cast<double>(AudioConverter().resample(std::vector<float>(1000, 0.1f), 1000).size()), 16000, 2);
    EXPECT_NEAR(static_cast<double>(AudioConverter().resample(std::vector<float>(1000000, 0.1f), 1000000).size()), 16000, 2);
}

TEST(AudioConverterTest, BuffersInTheTargetFormAreCopiedExactly) {
    const auto samples = testsupport::sineWave(300, 16000, 999);
    // Planar mono float at the target rate is copied out exactly.
    auto buffer = planarBuffer(16000, {samples});
    EXPECT_EQ(AudioConverter().resampleBuffer(*buffer), samples);
    // Interleaved is another form: it goes through the converter but keeps the samples.
    auto interleaved = PCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 1, true), 999);
    // With one channel, interleaved data sits contiguously behind channel 0's pointer.
    std::copy(samples.begin(), samples.end(), interleaved->floatChannelData()[0]);
    interleaved->setFrameLength(999);
    const auto converted = AudioConverter().resampleBuffer(*interleaved);
    ASSERT_EQ(converted.size(), samples.size());
    // FLOAT_EQ allows a few units in the last place, since this form goes through the converter.
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_FLOAT_EQ(converted[i], samples[i]);
}

TEST(AudioConverterTest, StereoBuffersAreAveragedAndResampled) {
    const auto left = testsupport::sineWave(500, 44100, 44100, 0.6f);
    const std::vector<float> right(44100, 0.2f);
    const auto result = AudioConverter().resampleBuffer(*planarBuffer(44100, {left, right}));
    // 44100 frames are one second, so 16000 samples out.
    EXPECT_NEAR(static_cast<double>(result.size()), 16000, 2);
    const auto expected = testsupport::sineWave(500, 16000, 16000, 0.3f);
    // The mean of a 0.6 sine and a constant 0.2 is a 0.3 sine plus 0.1.
    for (size_t i = 1000; i < 15000; i += 71) ASSERT_NEAR(result[i], expected[i] + 0.1f, 0.005) << i;
}

TEST(AudioConverterTest, ManyChannelsAreAveragedThenLinearlyInterpolated) {
    // Channel c of frame i holds i + c: the mean of six channels is i + 2.5.
    const uint32_t frames = 10;
    std::vector<std::vector<float>> channels(6, std::vector<float>(frames));
    for (uint32_t c = 0; c < 6; ++c) {
        for (uint32_t i = 0; i < frames; ++i) channels[c][i] = static_cast<float>(i + c);
    }
    // 48 kHz to 16 kHz: output i reads input 3i, trunc(10 / 3) = 3 outputs.
    const auto down = AudioConverter().resampleBuffer(*planarBuffer(48000, channels));
    // Exact equality is possible because the means of small integers, 0 + 2.5, 3 + 2.5 and 6 +
    // 2.5, are exact floats.
    EXPECT_EQ(down, (std::vector<float>{2.5f, 5.5f, 8.5f}));
    // 8 kHz to 16 kHz: halfway points, and the position on the last frame takes that frame.
    const auto up = AudioConverter().resampleBuffer(*planarBuffer(8000, channels));
    // Doubling the rate turns 10 frames into 20 outputs; output i sits at input position i / 2.
    ASSERT_EQ(up.size(), 20u);
    // Up to i = 17, position 8.5 lies between frames 8 (mean 10.5) and 9 (mean 11.5), giving 2.5 +
    // 0.5 × 17 = 11.0.
    for (size_t i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(up[i], 2.5f + 0.5f * static_cast<float>(i)) << i;
    EXPECT_FLOAT_EQ(up[18], 11.5f);
    // Output 19 sits at position 9.5, past the last frame, and keeps that frame's value 11.5.
    EXPECT_FLOAT_EQ(up[19], 11.5f);
    // At the target rate the channels are only averaged.
    const auto same = AudioConverter(std::nullopt, true).resampleBuffer(*planarBuffer(16000, channels));
    ASSERT_EQ(same.size(), frames);
    for (uint32_t i = 0; i < frames; ++i) EXPECT_FLOAT_EQ(same[i], static_cast<float>(i) + 2.5f);
    // Without float samples the many-channel path cannot read the buffer.
    auto int16 = PCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 4, false), 8);
    // A nonzero frame length is needed, or the empty-input shortcut would return before the
    // failure.
    int16->setFrameLength(8);
    try {
        AudioConverter().resampleBuffer(*int16);
        ADD_FAILURE() << "converted";
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), AudioConverterError::Case::failedToCreateBuffer);
        EXPECT_STREQ(error.what(), "Failed to create conversion buffer");
    }
}

TEST(AudioConverterTest, CaptureSampleBuffersBecomePCMBuffersInTheirOwnFormat) {
    AudioConverter converter;
    // Interleaved stereo float at 16 kHz, so three frames hold six floats.
    const auto format = *AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 2, true);
    const std::vector<float> frames = {0.1f, 0.3f, -0.2f, 0.4f, 0.5f, 0.5f};
    audio::SampleBuffer sampleBuffer(format, 3, bytesOf(frames));
    const auto buffer = converter.extractAVAudioPCMBuffer(sampleBuffer);
    EXPECT_EQ(buffer->format(), format);
    ASSERT_EQ(buffer->frameLength(), 3u);
    // All six interleaved values come back through channel 0's pointer, in order.
    EXPECT_EQ(std::vector<float>(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + 6), frames);
    // Already mono at the target rate, still converted: the same values come out.
    const auto mono = testsupport::sineWave(200, 16000, 4000);
    // A mono sample buffer at the target rate still goes through conversion, hence FLOAT_EQ rather
    // than exact equality.
    const auto samples = converter.resampleSampleBuffer(audio::SampleBuffer(*AudioFormat::standard(16000, 1), 4000, bytesOf(mono)));
    ASSERT_EQ(samples.size(), mono.size());
    for (size_t i = 0; i < mono.size(); ++i) ASSERT_FLOAT_EQ(samples[i], mono[i]);

    // The first entry has no format at all. The second claims 30 frames against data that holds
    // only three stereo frames, and the copy's status appears in the message.
    const struct {
        audio::SampleBuffer buffer;
        AudioConverterError::Case expected;
        const char* text;
    } failures[] = {
        {audio::SampleBuffer(std::nullopt, 3, bytesOf(frames)), AudioConverterError::Case::sampleBufferFormatMissing,
         "Sample buffer is missing a valid audio format description."},
        {audio::SampleBuffer(format, 30, bytesOf(frames)), AudioConverterError::Case::sampleBufferCopyFailed,
         "Failed to copy samples from CMSampleBuffer (status: -12731)"},
    };
    for (const auto& failure : failures) {
        try {
            // Reaching the next line means no exception was thrown for this entry.
            converter.extractAVAudioPCMBuffer(failure.buffer);
            ADD_FAILURE() << failure.text;
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(error.errorCase(), failure.expected);
            EXPECT_STREQ(error.what(), failure.text);
        }
    }
}

TEST(AudioConverterErrorTest, DescriptionsAndPlainTexts) {
    // A missing detail shows as "Unknown error".
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed("Invalid argument").what(),
                 "Audio conversion failed: Invalid argument");
    // plainText gives the case name with its argument, quoting string arguments.
    EXPECT_EQ(AudioConverterError::conversionFailed("x").plainText(), "conversionFailed(\"x\")");
    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-50).plainText(), "sampleBufferCopyFailed(-50)");
    EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
                 "Failed to create a source audio format description for CMSampleBuffer.");
}

namespace {
// Little-endian read; the top byte is widened to uint32_t before the 24-bit shift so the shift
// stays in unsigned range.
uint32_t u32(const std::vector<uint8_t>& d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}
// Little-endian signed 16-bit read.
int16_t s16(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] | d[at + 1] << 8); }
}  // namespace

TEST(AudioWAVTest, HeaderIsByteExact) {
    const auto empty = AudioWAV::data({}, 16000, false);
    // 44 bytes: RIFF size 36 (file size minus 8), a 16-byte fmt chunk, format 1, one channel, rate
    // 0x3e80 = 16000, byte rate 0x7d00 = 32000 (rate × 2 bytes), block align 2, 16 bits, and an
    // empty data chunk.
    const std::vector<uint8_t> expected = {
        'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(empty, expected);
    const std::vector<float> three = {0, 0, 0};
    // A fractional rate: the rate field truncates 24000.7 to 24000, but the byte rate is 24000.7 ×
    // 2 = 48001.4 truncated to 48001.
    const auto wav = AudioWAV::data(three, 24000.7, false);
    // 44 header bytes plus 3 samples × 2 bytes.
    ASSERT_EQ(wav.size(), 50u);
    // The RIFF size is 50 − 8.
    EXPECT_EQ(u32(wav, 4), 42u);
    EXPECT_EQ(u32(wav, 24), 24000u);
    EXPECT_EQ(u32(wav, 28), 48001u);
    EXPECT_EQ(u32(wav, 40), 6u);
}

TEST(AudioWAVTest, SamplesAreClippedScaledAndTruncated) {
    // Samples are clipped to [-1, 1], scaled by 32767 and truncated toward zero: 0.5 gives
    // 16383.5, which becomes 16383, and 1e-5 gives 0.33, which becomes 0. Out-of-range values land
    // on ±32767, and NaN lands on +32767.
    const struct {
        float in;
        int16_t out;
    } cases[] = {{1.0f, 32767}, {2.0f, 32767}, {std::numeric_limits<float>::quiet_NaN(), 32767}, {-1.0f, -32767},
                 {-5.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0}, {1e-5f, 0}};
    for (const auto& c : cases) {
        const float sample[] = {c.in};
        // The single sample sits right after the 44-byte header.
        EXPECT_EQ(s16(AudioWAV::data(sample, 16000, false), 44), c.out) << c.in;
    }
    const std::vector<float> quiet = {0.25f, -0.5f};
    // With normalisation, the peak magnitude 0.5 maps to full scale: 0.25 becomes 0.5 (16383) and
    // −0.5 becomes −1 (−32767).
    const auto normalized = AudioWAV::data(quiet, 16000, true);
    EXPECT_EQ(s16(normalized, 44), 16383);
    EXPECT_EQ(s16(normalized, 46), -32767);
    const auto unscaled = AudioWAV::data(quiet, 16000, false);
    // Without it, 0.25 × 32767 = 8191.75, truncated to 8191.
    EXPECT_EQ(s16(unscaled, 44), 8191);
    const std::vector<float> zeros(4, 0.0f);
    // All-zero input has no peak to scale by, and every data byte must still come out zero.
    const auto silent = AudioWAV::data(zeros, 16000, true);
    for (size_t i = 44; i < silent.size(); ++i) EXPECT_EQ(silent[i], 0);
}

TEST(AudioWAVTest, ImagesDecodeBackThroughTheFileReader) {
    ScratchFolder folder;
    const auto tone = testsupport::sineWave(440, 22050, 2205, 0.9f);
    const auto image = AudioWAV::data(tone, 22050, false);
    std::ofstream(folder / "tone.wav", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                               static_cast<std::streamsize>(image.size()));
    // Targeting 22050 Hz means no resampling, so the lengths must match exactly.
    const auto decoded = AudioConverter(22050.0, false).resampleAudioFile(folder / "tone.wav");
    ASSERT_EQ(decoded.size(), tone.size());
    for (size_t i = 0; i < tone.size(); ++i) // Written as x × 32767 truncated, read back as n ÷ 32768.
        ASSERT_NEAR(decoded[i], tone[i], 2.0 / 32767) << i;
}
