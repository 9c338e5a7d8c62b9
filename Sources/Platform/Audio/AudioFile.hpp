#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Base/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace audio {

// A file that cannot be opened as audio or whose audio cannot be decoded.
class AudioFileError : public vocalith::Error {
public:
    enum class Case { openFailed, readFailed };

    AudioFileError(Case errorCase, const std::filesystem::path& path, std::string reason);

    Case errorCase() const { return case_; }
    const std::string& reason() const { return reason_; }
    std::string plainText() const override;

private:
    Case case_;
    std::string path_;
    std::string reason_;
};

// An audio file opened for reading through the FFmpeg demuxers and decoders (WAV, FLAC, MP3,
// M4A/AAC, Ogg/Opus, WebM and whatever else they read). Reads deliver the decoded audio of the
// first audio stream in the processing format: 32-bit float, one plane per channel, at the
// file's own rate and channel count.
class AudioFile {
public:
    // Outside these rates a file is refused as not audio.
    static constexpr int minimumSampleRate = 1000;
    static constexpr int maximumSampleRate = 1'000'000;

    // Throws AudioFileError (openFailed) when the file is missing or holds no decodable audio.
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Length in frames as the container states it (exact for PCM, FLAC and Ogg; an estimate
    // for some compressed formats). Reading goes on to the decoder's real end either way.
    int64_t length() const { return length_; }
    // When the codec stores a fixed number of bits per sample (PCM) and the stated length needs
    // more bytes than the file has: what is wrong, in words. A header may claim anything.
    std::optional<std::string> lengthMismatch() const;
    // The stated length when the file's bytes are shown to hold it (PCM), else none: the length
    // of a compressed stream is its header's word alone.
    std::optional<int64_t> checkedLength() const;
    // Frames delivered so far.
    int64_t framePosition() const { return framePosition_; }

    // Reads up to `frames` frames (at most the buffer's capacity) into `buffer`, which must be
    // in the processing format, and sets its frame length; 0 frames means the end of the audio.
    // Throws AudioFileError (readFailed) when the data cannot be decoded.
    void read(PCMBuffer& buffer, uint32_t frames);

private:
    struct Decoder;

    std::filesystem::path path_;
    std::unique_ptr<Decoder> decoder_;
    AudioFormat processingFormat_;
    int64_t length_ = 0;
    int64_t bytesHeld_ = -1;
    int bitsPerFrame_ = 0;
    int64_t framePosition_ = 0;
};

}  // namespace audio
