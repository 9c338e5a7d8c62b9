#pragma once

#include "Vocalith/DownloadProgress.hpp"
#include "Vocalith/ModelNameSet.hpp"
#include "Vocalith/Repo.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace vocalith {

// The third step of the hub client's road: brings a repository's files into the local cache. It
// takes the repository's lock, clears what an interrupted download left, lists through
// `HubListing`, fetches each file that is not yet on disk into a partial file through
// `HubRequests` and moves it into place. All members are static.
class RepositoryFetch {
public:
    // True skips a listed path (and, for a folder, everything below it).
    using SkipPredicate = std::function<bool(const std::string& path)>;

    RepositoryFetch() = delete;

    // Downloads the `required` names of an entry into destination/folderName, skipping files
    // already there, with retry; progress runs from 0 to 0.5. Throws modelNotFound for a
    // required name still absent afterwards.
    static void downloadRepo(Repo repo, const std::filesystem::path& destination,
                             const ModelNames::NameSet& required, const DownloadProgress::Handler& progressHandler);

    // Mirrors one sub-folder of the entry's hub repository into destination/<listed path>, without
    // retry; progress runs from 0 to 1.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                    const std::filesystem::path& destination,
                                    const DownloadProgress::Handler& progressHandler, const SkipPredicate& shouldSkip);

    // Creates `target` and missing parents; a plain file blocking the way is removed, but only
    // at or below `root`: above it the creation fails.
    static void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& root);

    // Removes the files ".NAME.partial-*" that an interrupted download left below `folder`.
    static void removeLeftoverPartials(const std::filesystem::path& folder);
};

}  // namespace vocalith
