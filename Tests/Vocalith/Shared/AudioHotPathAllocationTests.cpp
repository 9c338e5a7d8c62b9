// The audio hot paths allocate per call, never per frame or per conversion step: the count of
// allocations of one call does not grow with the length of its audio.
#include "Support/AllocationCounter.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/AudioSourceFactory.hpp"

#include <gtest/gtest.h>

namespace {

// Counts only allocations made on the calling thread while the work runs, so other threads do not
// change the count.
template <typename Work>
uint64_t allocationsOf(Work&& work) {
    const uint64_t before = testsupport::allocationsOnThisThread();
    work();
    return testsupport::allocationsOnThisThread() - before;
}

}  // namespace

TEST(AudioHotPathAllocationTest, LogMelAllocatesPerCallNotPerFrame) {
    vocalith::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 1e-6f,
                                      vocalith::AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto audio = testsupport::sineWave(300, 16000, 160000);
    // second is the first second of audio; all is the full ten seconds.
    const std::span<const float> all(audio), second = all.first(16000);
    mel.computeFlat(all, 0);  // grows the padding scratch to its largest size
    const size_t shortCall = allocationsOf([&] { mel.computeFlat(second, 0); });
    const size_t longCall = allocationsOf([&] { mel.computeFlat(all, 0); });
    // Equal counts for 1 s and 10 s show that nothing allocated grows with the number of frames.
    EXPECT_EQ(shortCall, longCall);
    EXPECT_GE(longCall, 1u);  // the result itself: the counter is live
    EXPECT_LE(longCall, 2u);
    // The transposed layout is held to the same rule.
    EXPECT_EQ(allocationsOf([&] { mel.computeFlatTransposed(second, 0); }),
              allocationsOf([&] { mel.computeFlatTransposed(all, 0); }));
}

TEST(AudioHotPathAllocationTest, BufferConversionAllocatesPerCallNotPerStep) {
    vocalith::AudioConverter converter;
    const auto make = [](uint32_t frames) {
        // Stereo at 48 kHz, so the default converter both mixes down and resamples.
        auto buffer = audio::PCMBuffer::make(*audio::AudioFormat::standard(48000, 2), frames);
        const auto tone = testsupport::sineWave(440, 48000, frames);
        std::copy(tone.begin(), tone.end(), buffer->floatChannelData()[0]);
        std::copy(tone.begin(), tone.end(), buffer->floatChannelData()[1]);
        buffer->setFrameLength(frames);
        return buffer;
    };
    // 4096 frames against 480000 (ten seconds), so any per-step allocation would show as a
    // difference.
    const auto small = make(4096), large = make(480000);
    const size_t smallCall = allocationsOf([&] { converter.resampleBuffer(*small); });
    const size_t largeCall = allocationsOf([&] { converter.resampleBuffer(*large); });
    EXPECT_GE(smallCall, 1u);
    EXPECT_EQ(smallCall, largeCall);
}

TEST(AudioHotPathAllocationTest, DiskBackedConversionAllocatesPerCallNotPerPiece) {
    testsupport::ScratchFolder folder;
    testsupport::writeFloatWav(folder / "short.wav", testsupport::sineWave(440, 44100, 44100 * 2), 44100, 1);
    testsupport::writeFloatWav(folder / "long.wav", testsupport::sineWave(440, 44100, 44100 * 30), 44100, 1);
    vocalith::AudioSourceFactory factory;
    const auto convert = [&](const char* name) {
        // Cleanup runs inside the counted work, so the source's teardown is measured too.
        return allocationsOf([&] { factory.makeDiskBackedSource(folder / name, 16000).source.cleanup(); });
    };
    // A first call outside the comparison keeps one-time setup out of both measured calls.
    convert("short.wav");
    // Two seconds and thirty seconds at 44.1 kHz must allocate the same number of times.
    EXPECT_EQ(convert("short.wav"), convert("long.wav"));
}
