#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include "Vocalith/Shared/Folders.hpp"

namespace vocalith::MLModelConfigurationUtils {

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    const std::filesystem::path root = Folders::modelsRoot();
    return repo ? root / repo->folderName() : root;
}

}  // namespace vocalith::MLModelConfigurationUtils
