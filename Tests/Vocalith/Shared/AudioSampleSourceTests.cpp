/*
 * Checks the two kinds of AudioSampleSource: one over an in-memory vector and one made by
 * AudioSourceFactory, which decodes a file, converts it to the target rate and keeps the samples
 * in a raw file in the temporary folder. Both sources must follow the same copySamples range
 * rules. The long-file case checks the raw file's name and folder, its removal from the folder
 * once open, its content, reads from several threads, and cleanup through a copy of the source.
 * Failing inputs must raise AudioSourceError with set message prefixes and leave no file behind.
 */
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"
#include "Vocalith/Shared/AudioSourceFactory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

using namespace vocalith;
using testsupport::ScratchFolder;

namespace {

// Points the temporary folder at a scratch folder of this test, so that what a conversion
// leaves behind can be seen, and restores it afterwards.
class TemporaryFolderOverride {
public:
    // Saves any current TMPDIR before replacing it, so the destructor can put the environment back
    // as it was.
    explicit TemporaryFolderOverride(const std::filesystem::path& folder) {
        // getenv gives null when TMPDIR is unset; previous_ then stays empty, and the destructor
        // unsets the variable rather than setting it to an empty value.
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderOverride() {
        // Restores the saved value, or removes TMPDIR when none was set before.
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was unset at construction.
    std::optional<std::string> previous_;
};

// Sample i holds i + 1, so value v sits at index v - 1 and no sample equals the -1 fill of the
// destinations: ramp(3) is {1, 2, 3}.
std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i) + 1;
    return samples;
}

}  // namespace

TEST(AudioSampleSourceTest, CopiesFollowTheRangeRulesForBothSources) {
    ScratchFolder folder;
    const auto samples = ramp(50);
    testsupport::writeFloatWav(folder / "ramp.wav", samples, 16000, 1);
    TemporaryFolderOverride temporary(folder / "");
    // The file is already 16 kHz mono, so the disk source holds the same 50 values as the array
    // source.
    const auto disk = AudioSourceFactory().makeDiskBackedSource(folder / "ramp.wav", 16000).source;
    const ArrayAudioSampleSource array(samples);
    // Traced against the 50-sample ramp: a negative offset of -5 with count 10 still fills all ten
    // from sample 0; offset 47 copies only the three samples left (48, 49, 50) and leaves the
    // other seven at -1; offsets at or past 50, a zero count and a negative count write nothing.
    const struct {
        int64_t offset, count;
        std::vector<float> expected;  // the destination afterwards, starting as 10 × -1
    } cases[] = {
        {0, 0, std::vector<float>(10, -1)},
        {0, -3, std::vector<float>(10, -1)},
        {-5, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {47, 10, {48, 49, 50, -1, -1, -1, -1, -1, -1, -1}},
        {50, 1, std::vector<float>(10, -1)},
        {500, 1, std::vector<float>(10, -1)},
        {20, 4, {21, 22, 23, 24, -1, -1, -1, -1, -1, -1}},
    };
    // Both sources run the same cases through the base interface, so they must agree on every
    // range rule.
    for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&array),
                                            static_cast<const AudioSampleSource*>(&disk)}) {
        EXPECT_EQ(source->sampleCount(), 50);
        for (const auto& c : cases) {
            std::vector<float> destination(10, -1);
            source->copySamples(destination.data(), c.offset, c.count);
            EXPECT_EQ(destination, c.expected) << "offset " << c.offset << " count " << c.count;
        }
    }
    std::vector<float> untouched(4, -1);
    // A source with no samples leaves the destination as it was, even for an in-range request.
    ArrayAudioSampleSource({}).copySamples(untouched.data(), 0, 4);
    EXPECT_EQ(untouched, std::vector<float>(4, -1));
    // The disk source is const here, so cleanup must be callable on a const source.
    disk.cleanup();
}

TEST(AudioSourceFactoryTest, LongStereoFileBecomesAPrivateRawFileAtTheTargetRate) {
    ScratchFolder folder;
    ScratchFolder input;
    // 40 s at 44.1 kHz stereo: beyond the in-memory limit of 480,000 samples at 16 kHz.
    const size_t frames = 44100 * 40;
    const auto tone = testsupport::sineWave(440, 44100, frames, 0.5f);
    std::vector<float> interleaved;
    interleaved.reserve(frames * 2);
    // Left channel x, right channel -x/2, interleaved frame by frame.
    for (float x : tone) interleaved.insert(interleaved.end(), {x, -x * 0.5f});
    const auto path = input / "long.flac";
    testsupport::writeFloatWav(input / "long.wav", interleaved, 44100, 2);
    // Re-encodes the float WAV as 16-bit FLAC, so the factory has to decode a compressed file.
    testsupport::transcode(input / "long.wav", path, "-sample_fmt s16");

    TemporaryFolderOverride temporary(folder.path());
    const auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    EXPECT_GE(loadDuration, 0.0);
    // 40 s at 16 kHz is 640,000 samples; the margin of 4 allows for rounding at the ends of the
    // rate conversion.
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 640000, 4);
    const auto name = source.fileURL().filename().string();
    // The name ends in an uppercase version-4 UUID: version digit 4, variant digit 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(name, std::regex("vocalith-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw")))
        << name;
    EXPECT_EQ(source.fileURL().parent_path(), folder.path());
    // The raw file was unlinked as soon as it was open: an interrupted process leaves nothing,
    // while the mapping keeps the samples readable.
    EXPECT_TRUE(folder.entries().empty());

    // The mean of the two channels (x and -x/2) is the tone at a quarter of its 0.5 level.
    std::vector<float> window(16000);
    // Offset 320,000 is 20 s into the converted audio; the window is one second long.
    source.copySamples(window.data(), 320000, 16000);
    EXPECT_NEAR(testsupport::zeroCrossingFrequency(window, 16000, 0, 16000), 440, 0.5);
    // The mixed tone has amplitude 0.5 / 4 = 0.125, and a sine's RMS is its amplitude divided by
    // √2, about 0.0884.
    EXPECT_NEAR(testsupport::rms(window, 0, 16000), 0.125 / std::sqrt(2.0), 0.002);

    // Readers on several threads see the same bytes as the file holds.
    std::vector<std::jthread> readers;
    std::atomic<int> mismatches = 0;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            std::vector<float> mine(1000), again(1000);
            // Reader r starts at offset 7r and steps by 50,000, so the four readers touch
            // different offsets of the same mapping at once.
            for (int64_t offset = r * 7; offset < source.sampleCount(); offset += 50000) {
                source.copySamples(mine.data(), offset, 1000);
                source.copySamples(again.data(), offset, 1000);
                if (mine != again) ++mismatches;
            }
        });
    }
    // Destroying the jthreads joins every reader before mismatches is read.
    readers.clear();
    EXPECT_EQ(mismatches, 0);

    // The copy refers to the same raw file, so cleanup through it must leave the original's later
    // cleanup harmless.
    const auto copy = source;
    copy.cleanup();
    EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
    // A second cleanup of the same file must not throw and must leave the temporary folder empty.
    source.cleanup();
    EXPECT_TRUE(folder.entries().empty());
}

TEST(AudioSourceFactoryTest, FailuresAreProcessingErrorsAndLeaveNoFileBehind) {
    ScratchFolder folder;
    ScratchFolder input;
    std::ofstream(input / "words.txt") << "not audio at all";
    // A FLAC file whose second half is damaged: decoding fails half-way through the conversion.
    const auto tone = testsupport::sineWave(440, 44100, 44100 * 20);
    testsupport::writeFloatWav(input / "tone.wav", tone, 44100, 1);
    testsupport::transcode(input / "tone.wav", input / "damaged.flac", "-sample_fmt s16");
    {
        // Overwrites 20,000 bytes from the file's midpoint in place; the fixed seed makes the
        // damage the same on every run.
        std::fstream data(input / "damaged.flac", std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(static_cast<std::streamoff>(std::filesystem::file_size(input / "damaged.flac") / 2));
        std::srand(11);
        for (int i = 0; i < 20000; ++i) data.put(static_cast<char>(std::rand()));
    }
    // The first half of a FLAC file: its last frame is cut off in the middle.
    testsupport::transcode(input / "tone.wav", input / "whole.flac", "-sample_fmt s16");
    {
        const auto size = std::filesystem::file_size(input / "whole.flac");
        std::filesystem::copy_file(input / "whole.flac", input / "truncated.flac");
        // A copy is cut rather than the original, so whole.flac stays intact.
        std::filesystem::resize_file(input / "truncated.flac", size / 2 + 333);
    }
    // 20 KB claiming 2 Hz: two hours and three quarters, 320 MB once converted to 16 kHz.
    testsupport::writeFloatWav(input / "two-hertz.wav", std::vector<float>(5000, 0.25f), 2, 1);
    // Failures to open (an unreadable rate, a missing file, text) carry the creation prefix;
    // failures while decoding carry the reading prefix.
    const struct {
        std::filesystem::path path;
        std::string messagePrefix;
    } cases[] = {
        {input / "two-hertz.wav", "Streaming audio source creation failed: Cannot open audio file " +
                                      (input / "two-hertz.wav").string() + ": a sample rate of 2 Hz is below 1 kHz"},
        {input / "truncated.flac", "Failed while reading audio: Cannot decode audio file "},
        {input / "missing.wav", "Streaming audio source creation failed: Cannot open audio file "},
        {input / "words.txt", "Streaming audio source creation failed: Cannot open audio file "},
        {input / "damaged.flac", "Failed while reading audio: Cannot decode audio file "},
    };
    TemporaryFolderOverride temporary(folder.path());
    for (const auto& c : cases) {
        try {
            AudioSourceFactory().makeDiskBackedSource(c.path, 16000);
            ADD_FAILURE() << c.path << " converted";
        } catch (const AudioSourceError& error) {
            // rfind with position 0 only matches at the start, so this is a starts-with check.
            EXPECT_EQ(error.message().rfind(c.messagePrefix, 0), 0u) << error.message();
            // what() is the message behind a fixed "Processing failed: " prefix.
            EXPECT_EQ(std::string(error.what()), "Processing failed: " + error.message());
            EXPECT_EQ(error.plainText().rfind("processingFailed(\"", 0), 0u);
        }
        // Even a conversion that fails part-way through decoding must leave nothing in the
        // temporary folder.
        EXPECT_TRUE(folder.entries().empty()) << c.path;
    }
}

TEST(AudioSourceFactoryTest, UnwritableTemporaryFolderIsReportedWithThePath) {
    ScratchFolder input;
    testsupport::writeFloatWav(input / "short.wav", ramp(100), 16000, 1);
    // TMPDIR names a folder that does not exist, so creating the raw file there fails.
    TemporaryFolderOverride temporary(input / "no-such-folder");
    try {
        AudioSourceFactory().makeDiskBackedSource(input / "short.wav", 16000);
        ADD_FAILURE() << "converted";
    } catch (const AudioSourceError& error) {
        const std::string prefix = "Failed to create temporary audio buffer at " + (input / "no-such-folder").string() +
                                   "/vocalith-streaming-";
        // The message names the full file path the factory tried, starting with the missing
        // folder.
        EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
    }
}
