#pragma once

#include "Vocalith/CacheRepair.hpp"
#include "Vocalith/DownloadProgress.hpp"
#include "Vocalith/Repo.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vocalith {

// The model cache's road for a family published as sub-folders of one repository (the
// multilingual Nemotron variants): one sub-folder, cached below the entry's folder under the
// same path, checked, fetched and repaired as `ModelCache` does a whole entry. All members are
// static.
class ModelSubfolderCache {
public:
    struct Subfolder {
        std::string path;                                         // "latin/1120ms"
        std::vector<std::string> required;                        // what must stand below it to load
        std::function<bool(const std::string& path)> shouldSkip;  // listed paths never fetched
    };

    ModelSubfolderCache() = delete;

    // When any required name is missing, fetches the sub-folder (leftover partial files cleared,
    // present files kept, progress 0 to 0.5; a required name still missing afterwards is
    // modelNotFound), then runs `finish` over it. A failing `finish` deletes the sub-folder alone
    // and does everything once more. The sub-folder's lock is held throughout, so a concurrent
    // load waits for this one's download.
    static void load(Repo repo, const Subfolder& subfolder, const std::filesystem::path& directory,
                     const DownloadProgress::Handler& progressHandler, const CacheRepair::FolderLoader& finish = {});

private:
    static void loadOnce(Repo repo, const Subfolder& subfolder, const std::filesystem::path& directory,
                         const DownloadProgress::Handler& progressHandler, const CacheRepair::FolderLoader& finish,
                         bool& damaged);
};

}  // namespace vocalith
