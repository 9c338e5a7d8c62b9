#pragma once

#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/MappedFile.hpp"

#include <filesystem>
#include <memory>

namespace vocalith {

// Samples in a temporary file of raw native-order 32-bit floats, mapped into memory. Copies of
// the value share the mapping. The factory unlinks the file as soon as it is open, so the mapping
// is all that holds it; `cleanup()` removes whatever might still stand at `fileURL`.
class DiskBackedAudioSampleSource : public AudioSampleSource {
public:
    DiskBackedAudioSampleSource(std::shared_ptr<const MappedFile> mappedData, std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    int64_t floatStride() const { return 4; }
    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;
    // Removes the file; failures (such as a second call) are ignored. The mapping stays
    // readable until the last copy of the source is gone.
    void cleanup() const;

private:
    std::shared_ptr<const MappedFile> mappedData_;
    std::filesystem::path fileURL_;
    int64_t sampleCount_;
};

}  // namespace vocalith
