#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

using namespace vocalith;
using Mel = AudioMelSpectrogram;

namespace {

// The end-of-utterance recognizer's front end.
Mel eouSpectrogram(int padTo = 1, float preemph = 0.97f) {
    return Mel(16000, 128, 512, 160, 400, preemph, padTo, std::pow(2.0f, -24.0f), Mel::LogFloorMode::additive, false);
}

// A four-point front end small enough to work out by hand: at 4 Hz the one mel band rises
// from 0 Hz to its centre at 1 Hz (bin 1) and falls to 2 Hz, so its energy is the power of
// bin 1 with weight 2 / (2 - 0) = 1.
Mel tinySpectrogram(float preemph) {
    return Mel(4, 1, 4, 4, 4, preemph, 1, 1.0f, Mel::LogFloorMode::additive, true);
}

std::vector<float> noise(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> samples(count);
    for (float& x : samples) x = uniform(generator);
    return samples;
}

// Independent reference for one frame: a textbook complex DFT in double precision of the
// windowed frame of the padded signal, the power of bins 0 ... nFFT/2 and the filter bank.
std::vector<double> referenceFrame(const Mel& mel, const std::vector<double>& padded, int t, int hop, int win,
                                   double floor) {
    const int nFFT = mel.nFFT();
    const int offset = (nFFT - win) / 2;
    std::vector<double> frame(static_cast<size_t>(nFFT), 0.0);
    for (int k = 0; k < win; ++k) {
        const size_t index = static_cast<size_t>(t * hop + offset + k);
        if (index < padded.size()) frame[static_cast<size_t>(offset + k)] = padded[index] * mel.getHannWindow()[static_cast<size_t>(k)];
    }
    std::vector<double> power(static_cast<size_t>(nFFT / 2 + 1));
    for (int k = 0; k <= nFFT / 2; ++k) {
        std::complex<double> sum = 0;
        for (int n = 0; n < nFFT; ++n) sum += frame[static_cast<size_t>(n)] * std::polar(1.0, -2 * std::numbers::pi * k * n / nFFT);
        power[static_cast<size_t>(k)] = std::norm(sum);
    }
    std::vector<double> bands;
    for (const auto& row : mel.getFilterbank()) {
        double energy = 0;
        for (size_t k = 0; k < row.size(); ++k) energy += row[k] * power[k];
        bands.push_back(std::log(energy + floor));
    }
    return bands;
}

}  // namespace

TEST(AudioMelSpectrogramTest, HannWindowsPeriodicAndSymmetric) {
    EXPECT_EQ(Mel::createHannWindow(4, true), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
    const auto symmetric = Mel::createHannWindow(4, false);
    ASSERT_EQ(symmetric.size(), 4u);
    const float expected[] = {0.0f, 0.75f, 0.75f, 0.0f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(symmetric[i], expected[i], 1e-6f) << i;
    EXPECT_TRUE(Mel::createHannWindow(0, true).empty());
    EXPECT_EQ(eouSpectrogram().getHannWindow().size(), 400u);
}

TEST(AudioMelSpectrogramTest, SlaneyFilterBankEdgesCentresAndArea) {
    // One band over 0 ... 8 kHz: its centre is at mel(8000) / 2 on the Slaney scale, 1688.9 Hz.
    const auto one = Mel::createMelFilterbank(16, 1, 16000, 0, 8000);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].size(), 9u);
    EXPECT_EQ(one[0][0], 0.0f);  // the lower edge
    EXPECT_NEAR(one[0][8], 0.0f, 1e-9f);  // the upper edge, give or take the mel round trip
    EXPECT_NEAR(one[0][1], 2.0 / 8000 * 1000 / 1688.908, 1e-9);
    EXPECT_NEAR(one[0][2], 2.0 / 8000 * 6000 / (8000 - 1688.908), 1e-9);

    const auto tiny = Mel::createMelFilterbank(4, 1, 4, 0, 2);
    EXPECT_NEAR(tiny[0][1], 1.0f, 1e-5f);  // a bin on the centre gets 2 / (upper - lower)
    EXPECT_EQ(tiny[0][0], 0.0f);
    EXPECT_EQ(tiny[0][2], 0.0f);

    // The 128 bands of the recognizers: triangles that start where the previous one peaks,
    // each of area about 1 in the Slaney normalisation (2 / width × width / 2).
    const auto bank = eouSpectrogram().getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    for (size_t b = 0; b < bank.size(); ++b) {
        ASSERT_EQ(bank[b].size(), 257u);
        double area = 0;
        for (float w : bank[b]) {
            ASSERT_GE(w, 0.0f);
            area += w * 31.25;  // bin spacing in Hz
        }
        // Narrow bands are sampled too coarsely by the 31.25 Hz bins; the wide ones show the area.
        if (b >= 80) {
            EXPECT_NEAR(area, 1.0, 0.05) << b;
        }
    }
}

TEST(AudioMelSpectrogramTest, HandWorkedFramesWithPaddingAndPreEmphasis) {
    const std::vector<float> audio(4, 3.0f);
    // No pre-emphasis. Padded [0 0 3 3 3 3 0 0]; frame 0 windowed [0 0 3 1.5] has
    // X1 = -3 + 1.5i, power 11.25; frame 1 windowed [0 1.5 0 0] has power 2.25.
    auto plain = tinySpectrogram(0);
    const auto flat = plain.computeFlat(audio, 0);
    EXPECT_EQ(flat.melLength, 2);
    EXPECT_EQ(flat.numFrames, 2);
    ASSERT_EQ(flat.mel.size(), 2u);
    EXPECT_NEAR(flat.mel[0], std::log(12.25f), 1e-5f);
    EXPECT_NEAR(flat.mel[1], std::log(3.25f), 1e-5f);
    // Pre-emphasis 0.5 after a previous sample 2: [0 0 2 1.5 1.5 1.5 0 0]; frame 0 windowed
    // [0 0 2 0.75], power 4.5625; frame 1 windowed [0 0.75 0 0], power 0.5625.
    auto emphasised = tinySpectrogram(0.5f);
    const auto pre = emphasised.computeFlat(audio, 2.0f);
    EXPECT_NEAR(pre.mel[0], std::log(5.5625f), 1e-5f);
    EXPECT_NEAR(pre.mel[1], std::log(1.5625f), 1e-5f);
    // The plain form: no padding, no pre-emphasis; the one frame [0 1.5 3 1.5] has X1 = -3.
    const auto nested = emphasised.compute(audio);
    EXPECT_EQ(nested.melLength, 1);
    ASSERT_EQ(nested.mel.size(), 1u);
    ASSERT_EQ(nested.mel[0].size(), 1u);
    EXPECT_NEAR(nested.mel[0][0][0], std::log(10.0f), 1e-5f);
}

TEST(AudioMelSpectrogramTest, ValuesMatchATextbookDFTForTheRecognizerParameters) {
    auto mel = eouSpectrogram();
    const auto audio = noise(4000, 3);
    const float last = 0.25f;
    const auto result = mel.computeFlat(audio, last);
    ASSERT_EQ(result.melLength, (4000 + 512 - 400) / 160 + 1);
    std::vector<double> padded(4000 + 512, 0.0);
    padded[256] = audio[0] - double{last} * 0.97f;
    for (size_t n = 1; n < audio.size(); ++n) padded[256 + n] = audio[n] - 0.97f * double{audio[n - 1]};
    for (int t : {0, 1, 12, 25}) {
        const auto expected = referenceFrame(mel, padded, t, 160, 400, std::pow(2.0, -24));
        for (size_t b = 0; b < 128; ++b) {
            ASSERT_NEAR(result.mel[b * static_cast<size_t>(result.numFrames) + static_cast<size_t>(t)], expected[b], 2e-3)
                << "frame " << t << " band " << b;
        }
    }
    const auto transposed = mel.computeFlatTransposed(audio, last);
    EXPECT_EQ(transposed.melLength, result.melLength);
    for (int t = 0; t < result.melLength; ++t) {
        for (size_t b = 0; b < 128; ++b) {
            ASSERT_EQ(transposed.mel[static_cast<size_t>(t) * 128 + b],
                      result.mel[b * static_cast<size_t>(result.numFrames) + static_cast<size_t>(t)]);
        }
    }
}

TEST(AudioMelSpectrogramTest, FrameCountsAndPaddingToMultiples) {
    const auto audio = noise(16000, 5);
    const struct {
        size_t samples;
        int padTo, melLength, numFrames;
    } cases[] = {{16000, 1, 101, 101}, {1, 1, 1, 1}, {16000, 8, 101, 104}, {0, 1, 0, 1}, {0, 8, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, padTo " << c.padTo);
        auto mel = eouSpectrogram(c.padTo);
        const std::span<const float> input(audio.data(), c.samples);
        for (const auto& result : {mel.computeFlat(input, 0), mel.computeFlatTransposed(input, 0)}) {
            EXPECT_EQ(result.melLength, c.melLength);
            EXPECT_EQ(result.numFrames, c.numFrames);
            ASSERT_EQ(result.mel.size(), static_cast<size_t>(c.numFrames) * 128);
            if (c.melLength == 0) {
                for (float v : result.mel) EXPECT_EQ(v, 0.0f);
            }
        }
        if (c.numFrames > c.melLength && c.melLength > 0) {
            const auto flat = mel.computeFlat(input, 0);
            const auto transposed = mel.computeFlatTransposed(input, 0);
            for (int t = c.melLength; t < c.numFrames; ++t) {
                for (size_t b = 0; b < 128; ++b) {
                    ASSERT_EQ(flat.mel[b * static_cast<size_t>(c.numFrames) + static_cast<size_t>(t)], 0.0f);
                    ASSERT_EQ(transposed.mel[static_cast<size_t>(t) * 128 + b], 0.0f);
                }
            }
        }
    }
    EXPECT_EQ(Mel(16000, 80, 400, 160, 400, 0, 0, 1e-5f, Mel::LogFloorMode::additive, true)
                  .computeFlat(std::span<const float>(audio.data(), 1600), 0).numFrames, 11);
}

TEST(AudioMelSpectrogramTest, PrePaddedModeAndExpectedFrameCounts) {
    const float floor = 1e-10f;
    Mel mel(16000, 64, 512, 160, 400, 0, 1, floor, Mel::LogFloorMode::clamped, true);
    const auto audio = noise(2000, 9);
    using Padding = Mel::PaddingMode;
    // A frame needs its whole 512-sample span: short of it no frame is made, not one cut short.
    EXPECT_EQ(mel.computeFlatTransposed(std::span<const float>(audio.data(), 512), 0, Padding::prePadded).melLength, 1);
    for (const size_t length : {511u, 455u, 353u, 352u}) {
        const auto none = mel.computeFlatTransposed(std::span<const float>(audio.data(), length), 0, Padding::prePadded);
        EXPECT_EQ(none.melLength, 0) << length;
        EXPECT_EQ(none.numFrames, 1);
        EXPECT_EQ(none.mel, std::vector<float>(64, 0.0f));
    }
    const auto natural = mel.computeFlatTransposed(audio, 0, Padding::prePadded);
    ASSERT_EQ(natural.melLength, (2000 - 512) / 160 + 1);

    // More frames than the audio holds: the first ones as usual, the last wholly beyond the
    // signal at ln(floor) in every band.
    const auto more = mel.computeFlatTransposed(audio, 0, Padding::prePadded, 20);
    ASSERT_EQ(more.melLength, 20);
    for (size_t i = 0; i < natural.mel.size(); ++i) ASSERT_EQ(more.mel[i], natural.mel[i]) << i;
    for (size_t b = 0; b < 64; ++b) EXPECT_NEAR(more.mel[19 * 64 + b], std::log(floor), 1e-4f);
    const auto fewer = mel.computeFlatTransposed(audio, 0, Padding::prePadded, 3);
    ASSERT_EQ(fewer.mel.size(), 3u * 64);
    for (size_t i = 0; i < fewer.mel.size(); ++i) ASSERT_EQ(fewer.mel[i], natural.mel[i]);
    EXPECT_EQ(mel.computeFlatTransposed(audio, 0, Padding::prePadded, 0).melLength, 0);
}

TEST(AudioMelSpectrogramTest, AChunkContinuedWithTheLastSampleSeesTheJoinedPreEmphasis) {
    // The second chunk's first frame is centred on its first sample, so that sample's
    // pre-emphasis, which needs the sample before the chunk, shows in every band.
    auto mel = eouSpectrogram();
    const auto audio = noise(3200, 13);
    const size_t seam = 1600;
    const std::span<const float> second = std::span<const float>(audio).subspan(seam);
    std::vector<double> padded(second.size() + 512, 0.0);
    for (size_t n = 0; n < second.size(); ++n) padded[256 + n] = audio[seam + n] - 0.97f * double{audio[seam + n - 1]};
    const auto expected = referenceFrame(mel, padded, 0, 160, 400, std::pow(2.0, -24));
    const auto continued = mel.computeFlatTransposed(second, audio[seam - 1]);
    const auto fresh = mel.computeFlatTransposed(second, 0);
    double freshDifference = 0;
    for (size_t b = 0; b < 128; ++b) {
        ASSERT_NEAR(continued.mel[b], expected[b], 2e-3) << b;
        freshDifference = std::max(freshDifference, std::abs(fresh.mel[b] - expected[b]));
    }
    EXPECT_GT(freshDifference, 0.01);
}

// Silence asked for after the audio gives the frames of the audio with that many zeros appended,
// pre-emphasis across the join included, with and without pre-emphasis and for no audio at all.
TEST(AudioMelSpectrogramTest, TrailingSilenceIsAppendedZeros) {
    const auto audio = noise(3000, 21);
    for (const float preemph : {0.97f, 0.0f}) {
        for (const size_t kept : {size_t{3000}, size_t{0}}) {
            auto mel = eouSpectrogram(1, preemph);
            const std::span<const float> given = std::span<const float>(audio).first(kept);
            std::vector<float> appended(given.begin(), given.end());
            appended.resize(kept + 1234, 0.0f);
            const auto expected = mel.computeFlatTransposed(appended, 0.25f);
            const auto silenced = mel.computeFlatTransposed(given, 0.25f, Mel::PaddingMode::center, std::nullopt, 1234);
            SCOPED_TRACE("pre-emphasis " + std::to_string(preemph) + ", " + std::to_string(kept) + " samples");
            EXPECT_EQ(silenced.melLength, expected.melLength);
            EXPECT_EQ(silenced.mel, expected.mel);
        }
    }
}

TEST(AudioMelSpectrogramTest, WithoutATransformEveryBandIsTheLogOfTheFloor) {
    Mel mel(16000, 4, 1, 1, 1, 0, 1, 0.5f, Mel::LogFloorMode::additive, true);
    const auto audio = noise(10, 1);
    const auto result = mel.computeFlat(audio, 0);
    ASSERT_EQ(result.melLength, 10);
    for (float v : result.mel) EXPECT_FLOAT_EQ(v, std::log(0.5f));
}
