#include "engine/AudioSupport.hpp"
#include "engine/EngineError.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using engine::AudioSupport;

TEST(AudioSupportTest, MakesASixteenKilohertzMonoCopyOfTheSamples) {
    std::vector<float> samples(4000);
    std::iota(samples.begin(), samples.end(), -2000.0f);
    const auto buffer = AudioSupport::makePCMBuffer(samples);
    samples.assign(samples.size(), 0.0f);  // the buffer keeps its own copy
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->format(), *audio::AudioFormat::standard(16000, 1));
    EXPECT_EQ(buffer->frameCapacity(), 4000u);
    EXPECT_EQ(buffer->frameLength(), 4000u);
    for (uint32_t index = 0; index < 4000; ++index) {
        ASSERT_EQ(buffer->floatChannelData()[0][index], -2000.0f + static_cast<float>(index));
    }
    const auto empty = AudioSupport::makePCMBuffer({});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->frameLength(), 0u);
}

TEST(AudioSupportTest, CopyKeepsTheFormatAndOnlyTheValidFrames) {
    const struct { audio::AudioFormat format; } formats[] = {
        {*audio::AudioFormat::standard(48000, 2)},
        {*audio::AudioFormat::make(audio::CommonFormat::pcmFormatInt16, 44100, 2, true)},
    };
    for (const auto& [format] : formats) {
        const auto source = audio::PCMBuffer::make(format, 4096);
        ASSERT_NE(source, nullptr);
        source->setFrameLength(1000);
        for (uint32_t plane = 0; plane < source->planeCount(); ++plane) {
            for (size_t byte = 0; byte < source->planeByteSize(); ++byte) {
                source->planeBytes(plane)[byte] = static_cast<std::byte>((byte + plane * 7) % 251);
            }
        }
        const auto copy = AudioSupport::copy(*source);
        ASSERT_NE(copy, nullptr) << format.description();
        EXPECT_EQ(copy->format(), format);
        EXPECT_EQ(copy->frameCapacity(), 1000u);
        EXPECT_EQ(copy->frameLength(), 1000u);
        for (uint32_t plane = 0; plane < copy->planeCount(); ++plane) {
            EXPECT_EQ(std::memcmp(copy->planeBytes(plane), source->planeBytes(plane),
                                  copy->planeByteSize()),
                      0)
                << format.description() << " plane " << plane;
        }
        source->planeBytes(0)[0] = std::byte{0xFF};
        EXPECT_NE(copy->planeBytes(0)[0], std::byte{0xFF}) << "the copy is independent";
    }
}
