#pragma once

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DiskBackedAudioSampleSource.hpp"
#include "Base/Error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace audio {
class AudioFile;
class PCMConverter;
}

namespace vocalith {

class AudioSourceError : public Error {
public:
    static AudioSourceError processingFailed(std::string message);
    const std::string& message() const { return message_; }
    std::string plainText() const override { return caseWithString("processingFailed", message_); }

private:
    explicit AudioSourceError(std::string message);
    std::string message_;
};

struct DiskBackedSource {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds the conversion took
};

// Converts whole audio files, piece by piece, into disk-backed sample sources, so that long
// recordings never sit in memory as one array.
class AudioSourceFactory {
public:
    AudioSourceFactory();

    // The file as mono samples at `targetSampleRate` in a private temporary file
    // ("vocalith-streaming-<UUID>.raw" in the temporary folder), mapped into memory. The
    // caller removes it with `cleanup()`; on failure nothing is left behind. Every failure is
    // an AudioSourceError.
    DiskBackedSource makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;
    // The same in two steps, so a caller can refuse its rate once the file is known to be
    // readable and before anything is decoded: `open` fails as the one-step call does for a
    // file it cannot read, and the opened file is then converted from where it stands.
    std::unique_ptr<audio::AudioFile> open(const std::filesystem::path& url) const;
    DiskBackedSource makeDiskBackedSource(audio::AudioFile& file, int targetSampleRate) const;

private:
    DiskBackedSource convert(audio::AudioFile& file, int targetSampleRate, std::chrono::steady_clock::time_point start) const;
    int64_t streamConvert(audio::AudioFile& audioFile, audio::PCMConverter& converter, int handle) const;

    AppLogger logger_;
};

}  // namespace vocalith
