/*
 * Loads one subfolder of an entry's cache folder. It lists the required files that are missing,
 * downloads the subfolder when CacheRepair::mustFetch asks for it, checks the files again and
 * hands the folder to the finishing step. load wraps each attempt in CacheRepair::run, which gets
 * the damaged flag that loadOnce and finishFolder set.
 */
#include "Vocalith/ModelSubfolderCache.hpp"

#include "Vocalith/HubErrors.hpp"
#include "Vocalith/RepositoryFetch.hpp"
#include "Vocalith/Shared/PathPresence.hpp"

namespace vocalith {

namespace fs = std::filesystem;

void ModelSubfolderCache::load(Repo repo, const Subfolder& subfolder, const fs::path& directory,
                               const DownloadProgress::Handler& progressHandler, const CacheRepair::FolderLoader& finish) {
    const fs::path entry = directory / repo.folderName();
    CacheRepair::run(entry, subfolder.path, entry / subfolder.path, [&](bool& damaged) {
        loadOnce(repo, subfolder, directory, progressHandler, finish, damaged);
    });
}

void ModelSubfolderCache::loadOnce(Repo repo, const Subfolder& subfolder, const fs::path& directory,
                                   const DownloadProgress::Handler& progressHandler,
                                   const CacheRepair::FolderLoader& finish, bool& damaged) {
    const fs::path entry = directory / repo.folderName();
    const fs::path folder = entry / subfolder.path;
    std::vector<std::string> missing;
    for (const std::string& file : subfolder.required) {
        if (!isPresentAt(folder / file)) missing.push_back(file);
    }
    // The label joins the entry's folder name and the subfolder path with "/".
    if (CacheRepair::mustFetch(repo.folderName() + "/" + subfolder.path, folder, std::move(missing), progressHandler)) {
        if (isPresentAt(folder)) RepositoryFetch::removeLeftoverPartials(folder);
        // Scales download progress into the first half, 0 to 0.5; it is passed on only when the
        // caller gave a handler.
        const DownloadProgress::Handler halfway = [&](const DownloadProgress& progress) {
            DownloadProgress::report(progressHandler, progress.fractionCompleted * 0.5, progress.phase);
        };
        RepositoryFetch::downloadSubdirectory(repo, subfolder.path, entry, progressHandler ? halfway : nullptr,
                                              subfolder.shouldSkip);
        // A file still absent after the download throws modelNotFound naming "subfolder/file",
        // with damaged left unset.
        for (const std::string& file : subfolder.required) {
            if (!isPresentAt(folder / file)) throw HuggingFaceDownloadError::modelNotFound(subfolder.path + "/" + file);
        }
    }
    CacheRepair::finishFolder(finish, folder, progressHandler, damaged);
}

}  // namespace vocalith
