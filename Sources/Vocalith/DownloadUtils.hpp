#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Vocalith/DownloadProgress.hpp"
#include "Vocalith/HubErrors.hpp"
#include "Vocalith/HubRequests.hpp"
#include "Vocalith/ModelCache.hpp"
#include "Vocalith/ModelNameSet.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/RepositoryFetch.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The model-hub client's public face. A model load walks one road, each step calling only the
// next: `ModelCache` (presence check, bundle loading, repair) -> `RepositoryFetch` (the lock,
// partial files, one file after another) -> `HubListing` (what the entry needs) -> `HubRequests`
// (one request: token, proxy, offline switch, statuses, retry). These members delegate to them.
// All members are static.
class DownloadUtils {
public:
    using OfflineError = vocalith::OfflineError;
    using HuggingFaceDownloadError = vocalith::HuggingFaceDownloadError;
    using ModelFileError = vocalith::ModelFileError;
    using DownloadConfig = HubRequests::DownloadConfig;
    using DownloadPhase = vocalith::DownloadPhase;
    using DownloadProgress = vocalith::DownloadProgress;

    using ProgressHandler = DownloadProgress::Handler;
    using SkipPredicate = RepositoryFetch::SkipPredicate;
    using BundleLoader = ModelCache::BundleLoader;
    using FolderLoader = ModelCache::FolderLoader;
    using SleepFunction = HubRequests::SleepFunction;

    DownloadUtils() = delete;

    // The process-wide transport; its proxies are read from the environment when first used.
    static const net::HttpClient& sharedSession();

    static bool enforceOffline();
    static void setEnforceOffline(bool offline);

    // How back-off waits are spent; a real sleep unless replaced.
    static void setSleepFunction(SleepFunction sleep);

    // First non-empty value of HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN.
    static std::optional<std::string> huggingFaceToken();
    // A hub GET request with the default timeout and, when a token exists, its bearer header.
    // Throws invalidToken for a token holding control characters, which would split the header.
    static net::HttpRequest hubRequest(const std::string& url);

    // One authenticated GET into memory; the status is the caller's to judge.
    static net::HttpResponse fetchWithAuth(const std::string& url);
    // One hub file into memory, every failed attempt retried with exponential back-off.
    static std::string fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                            int maxAttempts = 4, double minBackoff = 1.0);

    // Throws htmlErrorResponse when a body meant to be JSON is an HTML page.
    static void validateJSONResponse(const std::string& body, const std::string& path);

    // Downloads what an entry needs (its required set plus the additional names) into
    // destination/folderName, skipping files already there; progress runs from 0 to 0.5.
    static void downloadRepo(Repo repo, const std::filesystem::path& destination,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ModelNames::NameSet& additionalModelNames = {},
                             const ProgressHandler& progressHandler = {});

    // Mirrors one sub-folder of the entry's hub repository into destination/<listed path>, without
    // retry; progress runs from 0 to 1.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                     const std::filesystem::path& destination,
                                     const ProgressHandler& progressHandler = {},
                                     const SkipPredicate& shouldSkip = {});

    // Makes sure the entry's files are cached (downloading them when missing) and loads each
    // requested bundle in order into the map under its name; progress runs from 0.5 to 1. A
    // damaged bundle (missing, not a folder, without "coremldata.bin", or failing to load) makes
    // the entry's folder be deleted and everything done once more; other failures (hub, network,
    // offline mode) are rethrown with the cache left as it is.
    static std::map<std::string, std::shared_ptr<coreml::MLModel>> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant = std::nullopt,
        const ProgressHandler& progressHandler = {});

    // `loadModels` with the loading of one bundle given by the caller.
    static void loadModelBundles(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, const std::optional<std::string>& variant,
                                 const ProgressHandler& progressHandler, const BundleLoader& load);
    // The same, then `finish` over the entry's folder for its other files (vocabulary, metadata),
    // which a damaged cache fails too: the road of a family that loads its folder itself.
    static void loadModelBundles(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, const std::optional<std::string>& variant,
                                 const ProgressHandler& progressHandler, const BundleLoader& load,
                                 const FolderLoader& finish);

    static void clearModelCache(Repo repo, const std::filesystem::path& directory);
    static void clearAllModelCaches();

    // Creates `target` and missing parents; a plain file blocking the way is removed, but only
    // at or below `root`: above it the creation fails.
    static void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& root);

    // 429 and 503: the hub asks the client to slow down.
    static bool isRateLimitStatus(int status);

    // Whether a failed download attempt is worth another one.
    static bool isRetryableDownloadError(const std::exception& error);
};

}  // namespace vocalith
