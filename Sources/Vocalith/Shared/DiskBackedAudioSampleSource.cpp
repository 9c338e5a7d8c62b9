/*
 * Serves samples from a shared read-only mapping of a raw float file, and can remove that file by
 * its path.
 */
#include "Vocalith/Shared/DiskBackedAudioSampleSource.hpp"

#include <system_error>

namespace vocalith {

// Four bytes per float; a trailing partial sample is not counted.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const MappedFile> mappedData,
                                                         std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)), fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<int64_t>(mappedData_->size() / 4)) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    // The mapping is page-aligned, so the bytes are a valid float array.
    copyRange(reinterpret_cast<const float*>(mappedData_->data()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const {
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace vocalith
