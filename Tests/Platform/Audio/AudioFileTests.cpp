#include "Platform/Audio/AudioFile.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace audio;
using testsupport::ScratchFolder;

namespace {

// Decodes the whole file through reads of `readSize` frames into per-channel sample lists.
std::vector<std::vector<float>> decodeAll(AudioFile& file, uint32_t readSize) {
    auto buffer = PCMBuffer::make(file.processingFormat(), readSize);
    std::vector<std::vector<float>> channels(file.processingFormat().channelCount());
    for (;;) {
        file.read(*buffer, readSize);
        if (buffer->frameLength() == 0) break;
        for (size_t c = 0; c < channels.size(); ++c) {
            const float* plane = buffer->floatChannelData()[c];
            channels[c].insert(channels[c].end(), plane, plane + buffer->frameLength());
        }
    }
    return channels;
}

// A 1.5 s stereo source: 440 Hz on the left, 1000 Hz on the right, both at 0.5.
std::filesystem::path writeStereoSource(const ScratchFolder& folder, int rate) {
    const size_t frames = static_cast<size_t>(rate) * 3 / 2;
    const auto left = testsupport::sineWave(440, rate, frames);
    const auto right = testsupport::sineWave(1000, rate, frames);
    std::vector<float> interleaved;
    for (size_t i = 0; i < frames; ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    const auto path = folder / "source.wav";
    testsupport::writeFloatWav(path, interleaved, rate, 2);
    return path;
}

}  // namespace

TEST(AudioFileTest, LosslessFilesDecodeToTheExactSamples) {
    ScratchFolder folder;
    const auto source = writeStereoSource(folder, 44100);
    // Names are file names only: blanks, colons and percent signs are no URL syntax.
    const auto flac = folder / "tone: 100% #1.flac";
    testsupport::transcode(source, flac, "-sample_fmt s16");
    const auto expectedLeft = testsupport::sineWave(440, 44100, 66150);
    const auto expectedRight = testsupport::sineWave(1000, 44100, 66150);
    // Reads of odd sizes must neither lose nor repeat frames at the decoder's packet seams.
    for (const auto& [path, tolerance, readSize] :
         {std::tuple{source, 0.0f, 4096u}, std::tuple{flac, 1.0f / 32000, 1000u}, std::tuple{flac, 1.0f / 32000, 7u}}) {
        AudioFile file(path);
        EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(44100, 2));
        EXPECT_EQ(file.length(), 66150);
        const auto channels = decodeAll(file, readSize);
        ASSERT_EQ(channels[0].size(), 66150u) << path;
        ASSERT_EQ(channels[1].size(), 66150u) << path;
        EXPECT_EQ(file.framePosition(), 66150);
        for (size_t i = 0; i < 66150; i += 97) {
            ASSERT_NEAR(channels[0][i], expectedLeft[i], tolerance) << path << " frame " << i;
            ASSERT_NEAR(channels[1][i], expectedRight[i], tolerance) << path << " frame " << i;
        }
    }
}

TEST(AudioFileTest, CompressedFormatsDecodeToTheRightLengthToneAndLevel) {
    ScratchFolder folder;
    const auto source = writeStereoSource(folder, 48000);
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"tone.mp3", "-c:a libmp3lame -b:a 192k"},
        {"tone.m4a", "-c:a aac -b:a 192k"},
        {"tone.ogg", "-c:a libopus -b:a 128k"},
        {"tone.webm", "-c:a libopus -b:a 128k"},
        {"tone.oga", "-c:a libvorbis -q:a 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        testsupport::transcode(source, path, c.options);
        AudioFile file(path);
        ASSERT_EQ(file.processingFormat().channelCount(), 2u);
        const double rate = file.processingFormat().sampleRate();
        EXPECT_EQ(rate, 48000);
        const auto channels = decodeAll(file, 4096);
        const double expectedFrames = 1.5 * rate;
        // Encoder priming and padding are trimmed by the decoders; a frame's worth may remain.
        EXPECT_NEAR(static_cast<double>(channels[0].size()), expectedFrames, 2048);
        EXPECT_NEAR(static_cast<double>(file.length()), expectedFrames, 2048);
        const size_t begin = channels[0].size() / 4, end = channels[0].size() * 3 / 4;
        EXPECT_NEAR(testsupport::zeroCrossingFrequency(channels[0], rate, begin, end), 440, 3);
        EXPECT_NEAR(testsupport::zeroCrossingFrequency(channels[1], rate, begin, end), 1000, 5);
        EXPECT_NEAR(testsupport::rms(channels[0], begin, end), 0.5 / std::sqrt(2.0), 0.02);
    }
}

TEST(AudioFileTest, MissingEmptyAndNonAudioFilesAreOpenErrorsNamingTheFile) {
    ScratchFolder folder;
    std::ofstream(folder / "empty.wav").flush();
    std::ofstream(folder / "notes.txt") << "these are words, not sound\n";
    std::ofstream(folder / "header.wav") << "RIFF\x24\x00\x00\x00WAVEfmt ";
    for (const char* name : {"missing.wav", "empty.wav", "notes.txt", "header.wav"}) {
        const auto path = folder / name;
        try {
            AudioFile file(path);
            ADD_FAILURE() << name << " opened";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.errorCase(), AudioFileError::Case::openFailed) << name;
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
            EXPECT_EQ(error.plainText().rfind("openFailed(\"", 0), 0u) << error.plainText();
        }
    }
}

TEST(AudioFileTest, NamesAreNeverTakenAsOtherProtocols) {
    ScratchFolder folder;
    // Without the file-only rule this name would be read as the concatenation of two files.
    const auto source = writeStereoSource(folder, 16000);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    EXPECT_THROW(AudioFile{"concat:source.wav|source.wav"}, AudioFileError);
    EXPECT_THROW(AudioFile{"subfile,,start,0,end,100,,:source.wav"}, AudioFileError);
    EXPECT_NO_THROW(AudioFile{source});
    std::filesystem::current_path(previous);
}

TEST(AudioFileTest, DamagedDataIsAReadErrorNotACrash) {
    ScratchFolder folder;
    const auto source = writeStereoSource(folder, 44100);
    const auto flac = folder / "tone.flac";
    testsupport::transcode(source, flac, "-sample_fmt s16");
    // Overwrite the middle of the frames with noise, keeping the stream header intact.
    std::fstream data(flac, std::ios::in | std::ios::out | std::ios::binary);
    data.seekg(0, std::ios::end);
    const auto size = static_cast<long>(data.tellg());
    data.seekp(size / 2);
    std::srand(7);
    for (int i = 0; i < 4000; ++i) data.put(static_cast<char>(std::rand()));
    data.close();
    AudioFile file(flac);
    auto buffer = PCMBuffer::make(file.processingFormat(), 4096);
    try {
        for (int i = 0; i < 100; ++i) {
            file.read(*buffer, 4096);
            if (buffer->frameLength() == 0) break;
        }
        ADD_FAILURE() << "damaged data decoded without error";
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.errorCase(), AudioFileError::Case::readFailed);
    }
}

// A header claiming a rate of a few hertz is no recording: a few kilobytes would convert to
// gigabytes at 16 kHz; one claiming hundreds of megahertz neither: readers sized by it took
// gigabytes. Such files are refused when opened; 1 kHz to 1 MHz are the rates accepted.
// A PCM header may claim more data than the file holds (an RF64 ds64 chunk of 2^62 bytes over
// one second of audio): the claim is named for what it is; an honest header passes.
TEST(AudioFileTest, AStatedLengthTheFileCannotHoldIsAMismatch) {
    ScratchFolder folder;
    const std::vector<float> second(16000, 0.25f);
    testsupport::writeRf64FloatWav(folder / "honest.wav", second, 16000, second.size() * 4);
    const AudioFile honest(folder / "honest.wav");
    EXPECT_EQ(honest.length(), 16000);
    EXPECT_EQ(honest.lengthMismatch(), std::nullopt);
    testsupport::writeFloatWav(folder / "plain.wav", second, 16000, 1);
    EXPECT_EQ(AudioFile(folder / "plain.wav").lengthMismatch(), std::nullopt);

    testsupport::writeRf64FloatWav(folder / "claims.wav", second, 16000, uint64_t{1} << 62);
    EXPECT_EQ(AudioFile(folder / "claims.wav").lengthMismatch(),
              "the header of " + (folder / "claims.wav").string() +
                  " claims 72057594037927.9 s of audio, but its 64080 bytes hold at most 1.0 s");
}

// A container states sizes the demuxer allocates before it reads: a 100-byte WAV whose metadata
// chunk claims 805 MB had FFmpeg allocate and clear all of it. Opening such a file stays far
// below that, whether the file is refused or read.
TEST(AudioFileTest, AMetadataChunkClaimingHundredsOfMegabytesAllocatesNothingLikeIt) {
    ScratchFolder folder;
    const auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::string format = std::string("fmt ") + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) +
                               std::string("\x02\x00\x10\x00", 4);
    const std::string metadata = std::string("LIST") + le32(0x7FFFFFF0) + "INFO" + "ISFT" + le32(0x30000000) + "Lavf";
    const std::string data = std::string("data") + le32(64) + std::string(64, '\0');
    const std::string body = "WAVE" + format + metadata + data;
    std::ofstream(folder / "claims.wav", std::ios::binary) << "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;

    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak count
    const auto before = vocalith::SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(before.has_value());
    try {
        AudioFile file(folder / "claims.wav");
    } catch (const AudioFileError&) {
    }
    EXPECT_LT(vocalith::SystemInfo::peakResidentMemoryBytes().value_or(0) - *before, uint64_t{256} << 20);
}

TEST(AudioFileTest, RatesOutsideOneKilohertzToOneMegahertzAreNotAudio) {
    ScratchFolder folder;
    const struct {
        int rate;
        const char* reason;
    } cases[] = {{1, "is below 1 kHz"}, {2, "is below 1 kHz"}, {999, "is below 1 kHz"}, {1'000'001, "is above 1 MHz"},
                 {200'000'000, "is above 1 MHz"}, {2'000'000'000, "is above 1 MHz"}};
    for (const auto& c : cases) {
        const auto path = folder / ("rate" + std::to_string(c.rate) + ".wav");
        testsupport::writeFloatWav(path, std::vector<float>(100, 0.25f), c.rate, 1);
        try {
            AudioFile file(path);
            ADD_FAILURE() << c.rate << " Hz opened";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.errorCase(), AudioFileError::Case::openFailed);
            EXPECT_EQ(std::string(error.what()), "Cannot open audio file " + path.string() + ": a sample rate of " +
                                                     std::to_string(c.rate) + " Hz " + c.reason + ": not audio");
        }
    }
    testsupport::writeFloatWav(folder / "highest.wav", std::vector<float>(1000, 0.25f), AudioFile::maximumSampleRate, 1);
    EXPECT_EQ(AudioFile(folder / "highest.wav").processingFormat().sampleRate(), 1e6);
    testsupport::writeFloatWav(folder / "lowest.wav", std::vector<float>(1000, 0.25f), AudioFile::minimumSampleRate, 1);
    EXPECT_EQ(AudioFile(folder / "lowest.wav").processingFormat().sampleRate(), 1000.0);
}
