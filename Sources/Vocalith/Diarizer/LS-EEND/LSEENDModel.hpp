#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vocalith {

// One compiled LS-EEND model with the description it carries; runs one chunk at a time under its
// own lock.
class LSEENDModel {
public:
    // Loads the bundle and reads its "config" metadata; refuses a description without valid shapes.
    LSEENDModel(const std::filesystem::path& modelURL, coreml::MLComputeUnits computeUnits);

    // The variant's model at that step, downloaded below `cacheDirectory` (the models root when
    // absent) unless it is already there.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory, coreml::MLComputeUnits computeUnits,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }

    // The probabilities of the chunk's frames after its warm-up, frame-major, `maxSpeakers` per
    // frame. The input's state advances only when everything succeeded.
    std::vector<float> predict(LSEENDInput& input) const;

private:
    LSEENDMetadata metadata_;
    std::shared_ptr<coreml::MLModel> model_;
    mutable std::mutex lock_;
};

}  // namespace vocalith
