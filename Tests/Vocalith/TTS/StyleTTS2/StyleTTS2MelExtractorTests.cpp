/*
 * Checks the StyleTTS2 mel extractor against a slow double-precision DFT that reuses the
 * extractor's own window and filterbank. It then pins the frame count for a range of lengths, the
 * value a silent frame gets, and the constructor's refusals. It also checks where the window sits
 * in the FFT buffer, the edges of the first and last filterbank bands, and the reflect padding.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MelExtractor.hpp"

#include "Support/AudioTestFiles.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace vocalith {
namespace {

// The mel of one frame by a direct DFT (double precision) of the padded signal.
std::vector<double> directMelFrame(const StyleTTS2MelExtractor& extractor, const std::vector<float>& padded, int start) {
    const int n = extractor.nFFT();
    std::vector<double> power(static_cast<size_t>(extractor.nFreqBins()));
    // Power per bin is re² + im² of the windowed frame. Only bins 0 to nFreqBins − 1 are summed,
    // which is 1025 for the default 2048-point FFT.
    for (int k = 0; k < extractor.nFreqBins(); ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < n; ++i) {
            const double x = static_cast<double>(padded[static_cast<size_t>(start + i)]) * extractor.window()[static_cast<size_t>(i)];
            const double angle = -2.0 * std::numbers::pi * k * i / n;
            re += x * std::cos(angle);
            im += x * std::sin(angle);
        }
        power[static_cast<size_t>(k)] = re * re + im * im;
    }
    std::vector<double> bands(static_cast<size_t>(extractor.nMels()));
    for (int m = 0; m < extractor.nMels(); ++m) {
        double e = 0;
        for (int k = 0; k < extractor.nFreqBins(); ++k) e += extractor.melFilterbankFlat()[static_cast<size_t>(m * extractor.nFreqBins() + k)] * power[static_cast<size_t>(k)];
        // Each band is the filterbank-weighted power with a 1e-5 floor inside the log, shifted by
        // +4 and divided by 4. With e = 0 this is (ln 1e-5 + 4) / 4 ≈ (−11.513 + 4) / 4 ≈ −1.878,
        // the silent value asserted below.
        bands[static_cast<size_t>(m)] = (std::log(1e-5 + e) + 4.0) / 4.0;
    }
    return bands;
}

TEST(StyleTTS2MelExtractorTest, MatchesADirectDFTOfTheSameFrames) {
    const StyleTTS2MelExtractor extractor;
    // A 440 Hz tone plus a quieter 3100 Hz tone gives the comparison energy in more than one band.
    // Each is 2400 samples at 24 kHz.
    std::vector<float> audio = testsupport::sineWave(440, 24000, 2400);
    const std::vector<float> chirp = testsupport::sineWave(3100, 24000, 2400, 0.2f);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] += chirp[i];
    const StyleTTS2MelExtractor::Mel mel = extractor.compute(audio);
    // 2400 samples with a 300-sample hop give 2400 / 300 + 1 = 9 frames.
    ASSERT_EQ(mel.frames, 9);
    // Padding by 1024 on each side means frame t starts at t * 300 in the padded signal and is
    // centred on sample t * 300 of the audio.
    const std::vector<float> padded = StyleTTS2MelExtractor::reflectPad(audio, 1024);
    for (const int t : {0, 4, 8}) {
        const std::vector<double> expected = directMelFrame(extractor, padded, t * 300);
        // The values are band-major, so band m of frame t sits at m * frames + t. The 2e-3
        // tolerance absorbs the gap between the extractor's float path and the double reference.
        for (int m = 0; m < 80; ++m) EXPECT_NEAR(mel.values[static_cast<size_t>(m * mel.frames + t)], expected[static_cast<size_t>(m)], 2e-3) << t << "/" << m;
    }
}

TEST(StyleTTS2MelExtractorTest, FrameCounts) {
    const StyleTTS2MelExtractor extractor;
    // Frames follow samples / 300 + 1 with integer division: 299 → 1, 300 → 2, 601 → 3 and 24000 →
    // 81. Empty input still yields one frame.
    const std::vector<std::pair<size_t, int>> cases = {{24000, 81}, {299, 1}, {300, 2}, {1, 1}, {0, 1}, {601, 3}};
    for (const auto& [samples, frames] : cases) {
        const StyleTTS2MelExtractor::Mel mel = extractor.compute(std::vector<float>(samples, 0.25f));
        EXPECT_EQ(mel.frames, frames) << samples;
        EXPECT_EQ(mel.values.size(), static_cast<size_t>(80 * frames)) << samples;
    }
}

TEST(StyleTTS2MelExtractorTest, EmptyAudioIsOneSilentFrame) {
    const StyleTTS2MelExtractor::Mel mel = StyleTTS2MelExtractor().compute({});
    ASSERT_EQ(mel.frames, 1);
    // Empty audio pads to all zeros, so every band hits the log floor.
    for (const float value : mel.values) EXPECT_NEAR(value, -1.8782312f, 1e-6f);
    // Window, hop and FFT sizes no transform can take.
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 3000, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(1, 1, 1, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
}

TEST(StyleTTS2MelExtractorTest, WindowFilterbankAndPadding) {
    const StyleTTS2MelExtractor extractor;
    const std::vector<float>& window = extractor.window();
    // The non-zero part of the window covers indices 424 to 1623, which is 1200 slots centred in
    // 2048. It starts at zero and reaches 1 at its middle, 1024.
    EXPECT_EQ(window[424], 0.0f);
    EXPECT_NEAR(window[1024], 1.0f, 1e-6f);
    for (const size_t i : {size_t{0}, size_t{423}, size_t{1624}, size_t{2047}}) EXPECT_EQ(window[i], 0.0f) << i;
    // The first band spans 0 to about 44.94 Hz of the 16 kHz axis (7.8125 Hz bins) and peaks
    // near 22.12 Hz; the last ends at 8000 Hz.
    const std::vector<float>& bank = extractor.melFilterbankFlat();
    EXPECT_EQ(bank[0], 0.0f);
    // Bin 1 is at 7.8125 Hz, on the rising slope from 0 Hz to the 22.12 Hz peak, so its weight is
    // 7.8125 / 22.12.
    EXPECT_NEAR(bank[1], 7.8125f / 22.12f, 1e-3f);
    // Bin 3 is at 23.4375 Hz, just past the peak, so its weight comes from the falling slope
    // toward 44.94 Hz.
    EXPECT_NEAR(bank[3], (44.94f - 23.4375f) / (44.94f - 22.12f), 1e-3f);
    EXPECT_GT(bank[5], 0.0f);
    // Bin 5 at 39.06 Hz is still inside the first band. Bin 6 at 46.875 Hz is past its 44.94 Hz
    // edge.
    EXPECT_EQ(bank[6], 0.0f);
    // Row 79 of the 80 × 1025 bank is the last band. Its first non-zero bin is 957, about 7477 Hz,
    // and bin 1024 at 8000 Hz is its closing edge, where the weight falls to about zero.
    const float* last = bank.data() + 79 * 1025;
    EXPECT_EQ(last[956], 0.0f);
    EXPECT_GT(last[957], 0.0f);
    EXPECT_NEAR(last[1024], 0.0f, 1e-5f);
    // A single sample has nothing to mirror, so the padding repeats it.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{3.0f}, 2), std::vector<float>(5, 3.0f));
    // The mirror leaves out the edge sample itself: the left pad of 1,2,3,4 is 3,2 rather than
    // 2,1.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{1, 2, 3, 4}, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    // Empty input is padded with zeros.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 2), std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace vocalith
