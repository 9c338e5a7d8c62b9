/*
 * Turns an audio file into a disk-backed source of mono float samples at a target rate. convert
 * creates and unlinks a temporary raw file and builds a PCM converter from the file's processing
 * format. streamConvert then pulls 16,384-frame blocks from the file through the converter and
 * appends each output block to the temporary file. The file is then mapped, its handle closed, and
 * the mapping wrapped together with the elapsed time. asSourceError turns std::exception failures
 * in these steps into AudioSourceError and logs them.
 */
#include "Vocalith/Shared/AudioSourceFactory.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMConverter.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Base/Json.hpp"
#include "Vocalith/Shared/UUID.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace vocalith {

using audio::AudioFormat;
using audio::PCMBuffer;
using audio::PCMConverter;

// The base Error text carries the "Processing failed: " prefix, while message_ keeps the bare
// message.
AudioSourceError::AudioSourceError(std::string message)
    : Error("Processing failed: " + message), message_(std::move(message)) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) { return AudioSourceError(std::move(message)); }

namespace {

// Frames per read, and the capacity of both the input and output buffers.
constexpr uint32_t inputFrames = 16384;

// The name is lowercased, so "Input" gives "Failed to allocate input buffer (16384 frames)".
AudioSourceError failedToAllocateBuffer(const std::string& name, int64_t requestedFrames) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return AudioSourceError::processingFailed("Failed to allocate " + lower + " buffer (" +
                                              std::to_string(requestedFrames) + " frames)");
}

// errno is read at the throw, so this must be called straight after the failing system call,
// before anything else can change errno.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The temporary file of one conversion: created private and exclusively, and unlinked at once,
// so that no exit, signal or crash can leave it behind; it lives on through its open handle
// and then through the mapping. The name stays as the source's `fileURL`.
class TemporaryRawFile {
public:
    explicit TemporaryRawFile(std::filesystem::path path) : path_(std::move(path)) {
        // O_EXCL makes the open fail on an existing path instead of reusing it, mode 0600 limits
        // access to the owner, and O_CLOEXEC keeps the handle out of executed child processes.
        handle_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (handle_ < 0) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path_.string());
        }
        ::unlink(path_.c_str());
    }
    // After mapAndClose has run, handle_ is -1, so the handle is never closed twice.
    ~TemporaryRawFile() {
        if (handle_ >= 0) ::close(handle_);
    }
    TemporaryRawFile(const TemporaryRawFile&) = delete;
    TemporaryRawFile& operator=(const TemporaryRawFile&) = delete;

    int handle() const { return handle_; }
    const std::filesystem::path& path() const { return path_; }

    // The written samples, mapped; the handle is closed afterwards (a failure there is the
    // platform's error).
    std::shared_ptr<const MappedFile> mapAndClose() {
        // The file is mapped while the handle is still open. handle_ is cleared before close, so a
        // failing close that throws leaves nothing for the destructor to close.
        auto mapped = MappedFile::map(handle_, path_);
        const int handle = handle_;
        handle_ = -1;
        if (::close(handle) != 0) throwErrno("close " + path_.string());
        return mapped;
    }

private:
    std::filesystem::path path_;
    int handle_ = -1;
};

// write may take fewer bytes than asked, so the loop resumes where it stopped. EINTR is retried
// and any other error throws with errno. One full block of 16,384 floats is 65,536 bytes.
void writeAll(int handle, const float* samples, size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t written = ::write(handle, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

// Formats a rate through the JSON number writer for the debug line.
std::string doubleText(double value) { return dumpJson(jsonDouble(value)); }

// Runs one step of a conversion: an AudioSourceError passes as it is, any other failure is
// logged and becomes one.
template <typename Step>
auto asSourceError(const AppLogger& logger, const Step& step) -> decltype(step()) {
    // Passes the step's result through. Exceptions not derived from std::exception are not caught
    // and propagate unchanged.
    try {
        return step();
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& failure) {
        const std::string message = std::string("Streaming audio source creation failed: ") + failure.what();
        logger.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

std::unique_ptr<audio::AudioFile> AudioSourceFactory::open(const std::filesystem::path& url) const {
    // Opening goes through asSourceError, so a failure to construct the file surfaces as an
    // AudioSourceError.
    return asSourceError(logger_, [&] { return std::make_unique<audio::AudioFile>(url); });
}

DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                          int targetSampleRate) const {
    // The clock starts before opening, so the reported time includes the open. The file object
    // lives until convert returns.
    const auto start = std::chrono::steady_clock::now();
    const auto file = open(url);
    return convert(*file, targetSampleRate, start);
}

DiskBackedSource AudioSourceFactory::makeDiskBackedSource(audio::AudioFile& file, int targetSampleRate) const {
    // For a file that is already open, the timing starts here and excludes opening.
    return convert(file, targetSampleRate, std::chrono::steady_clock::now());
}

DiskBackedSource AudioSourceFactory::convert(audio::AudioFile& file, int targetSampleRate,
                                             std::chrono::steady_clock::time_point start) const {
    return asSourceError(logger_, [&] {
        const AudioFormat& inputFormat = file.processingFormat();
        // An empty standard format leaves converter null and takes the same error path as a
        // converter that could not be made.
        const auto outputFormat = AudioFormat::standard(targetSampleRate, 1);
        // The temporary file exists before the converter is built, so if the converter fails, its
        // destructor just closes the handle of an already-unlinked file.
        TemporaryRawFile temporary(Folders::temporary() / ("vocalith-streaming-" + makeUUIDString() + ".raw"));
        auto converter = outputFormat ? PCMConverter::make(inputFormat, *outputFormat) : nullptr;
        if (!converter) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + doubleText(inputFormat.sampleRate()) + "Hz\u00d7" +
                      std::to_string(inputFormat.channelCount()) + "ch \u2192 " +
                      doubleText(outputFormat->sampleRate()) + "Hz\u00d7" +
                      std::to_string(outputFormat->channelCount()) + "ch");
        int64_t written = 0;
        try {
            written = streamConvert(file, *converter, temporary.handle());
        } catch (const std::exception& failure) {
            // Logged here and rethrown. asSourceError then wraps any non-AudioSourceError and logs
            // it once more.
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + failure.what());
            throw;
        }
        auto mapped = temporary.mapAndClose();
        logger_.debug("Streaming audio temp file size=" + std::to_string(mapped->size()) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(written));
        DiskBackedAudioSampleSource source(std::move(mapped), temporary.path());
        // The source's count comes from the mapping. A mismatch with the tracked count is only
        // logged.
        if (source.sampleCount() != written) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return DiskBackedSource{std::move(source), elapsed.count()};
    });
}

// Returns the number of frames written, which are samples because the output is mono.
int64_t AudioSourceFactory::streamConvert(audio::AudioFile& audioFile, PCMConverter& converter, int handle) const {
    auto input = PCMBuffer::make(audioFile.processingFormat(), inputFrames);
    if (!input) throw failedToAllocateBuffer("Input", inputFrames);
    // The output buffer is sized like the input block, whatever the ratio of the rates: the
    // converter fills it as often as one input block needs.
    auto output = PCMBuffer::make(converter.outputFormat(), inputFrames);
    if (!output) throw failedToAllocateBuffer("Output", inputFrames);

    // Once set, the callback answers endOfStream on later calls without reading again.
    bool endOfInput = false;
    std::optional<std::string> readError;
    // Reads the next piece; a read failure ends the input and is reported after the call.
    const PCMConverter::InputBlock nextPiece = [&](uint32_t, PCMConverter::InputStatus& status) -> const PCMBuffer* {
        if (endOfInput) {
            status = PCMConverter::InputStatus::endOfStream;
            return nullptr;
        }
        try {
            // A read failure is stored and zeroes the frame length, so the converter sees an end
            // of stream and the error is raised after convert returns.
            audioFile.read(*input, inputFrames);
        } catch (const std::exception& failure) {
            readError = failure.what();
            input->setFrameLength(0);
        }
        // Zero frames read means the file is exhausted.
        if (input->frameLength() > 0) {
            status = PCMConverter::InputStatus::haveData;
            return input.get();
        }
        endOfInput = true;
        status = PCMConverter::InputStatus::endOfStream;
        return nullptr;
    };

    int64_t written = 0;
    std::string error;
    for (;;) {
        // Each call fills output from as many input pieces as needed, and on failure puts the
        // converter's message in error.
        const auto status = converter.convert(*output, error, nextPiece);
        if (status == PCMConverter::OutputStatus::error) {
            throw AudioSourceError::processingFailed("Audio conversion failed: " + error);
        }
        // The read error is checked before writing, so output from the call that hit it is
        // dropped.
        if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
        if (output->frameLength() > 0) {
            if (output->floatChannelData() == nullptr) {
                throw AudioSourceError::processingFailed("Missing channel data during conversion");
            }
            // Only channel 0 is written, since the output format has one channel.
            writeAll(handle, output->floatChannelData()[0], output->frameLength());
            written += output->frameLength();
        }
        // The end of the stream is checked after writing, so the final partial block is kept.
        if (status == PCMConverter::OutputStatus::endOfStream) return written;
    }
}

}  // namespace vocalith
