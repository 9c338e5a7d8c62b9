/*
 * Forwards each call of the static facade to the layer that owns it. Transport, token, offline
 * switch and single requests go to HubRequests; repository and sub-folder downloads and directory
 * creation go to RepositoryFetch; bundle loading and cache clearing go to ModelCache. Only two
 * members do work of their own: downloadRepo widens the required name set before fetching, and
 * loadModels builds one model configuration and collects each loaded bundle into a map. No state
 * is kept here, so offline mode, the sleep function and the session set through this class are the
 * same ones HubRequests uses.
 */
#include "Vocalith/DownloadUtils.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;

// Returns a reference to the session HubRequests owns, not a copy of it.
const net::HttpClient& DownloadUtils::sharedSession() { return HubRequests::sharedSession(); }

bool DownloadUtils::enforceOffline() { return HubRequests::enforceOffline(); }

void DownloadUtils::setEnforceOffline(bool offline) { HubRequests::setEnforceOffline(offline); }

void DownloadUtils::setSleepFunction(SleepFunction sleep) { HubRequests::setSleepFunction(std::move(sleep)); }

std::optional<std::string> DownloadUtils::huggingFaceToken() { return HubRequests::huggingFaceToken(); }

net::HttpRequest DownloadUtils::hubRequest(const std::string& url) { return HubRequests::hubRequest(url); }

net::HttpResponse DownloadUtils::fetchWithAuth(const std::string& url) { return HubRequests::fetchWithAuth(url); }

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts,
                                                double minBackoff) {
    return HubRequests::fetchHuggingFaceFile(url, description, maxAttempts, minBackoff);
}

void DownloadUtils::validateJSONResponse(const std::string& body, const std::string& path) {
    HubRequests::validateJSONResponse(body, path);
}

bool DownloadUtils::isRateLimitStatus(int status) { return HubRequests::isRateLimitStatus(status); }

bool DownloadUtils::isRetryableDownloadError(const std::exception& error) {
    return HubRequests::isRetryableDownloadError(error);
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& destination, const std::optional<std::string>& variant,
                                 const ModelNames::NameSet& additionalModelNames,
                                 const ProgressHandler& progressHandler) {
    // The variant chooses the base set of required names, and the caller's additional names are
    // merged in, so one fetch covers both.
    ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    RepositoryFetch::downloadRepo(repo, destination, required, progressHandler);
}

void DownloadUtils::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& destination,
                                         const ProgressHandler& progressHandler, const SkipPredicate& shouldSkip) {
    RepositoryFetch::downloadSubdirectory(repo, subdirectory, destination, progressHandler, shouldSkip);
}

void DownloadUtils::createDirectoryRobustly(const fs::path& target, const fs::path& root) {
    RepositoryFetch::createDirectoryRobustly(target, root);
}

std::map<std::string, std::shared_ptr<coreml::MLModel>> DownloadUtils::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory, coreml::MLComputeUnits computeUnits,
    const std::optional<std::string>& variant, const ProgressHandler& progressHandler) {
    // Built once per call and shared by every bundle, so all models of one load use the same
    // compute units.
    const coreml::MLModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    std::map<std::string, std::shared_ptr<coreml::MLModel>> models;
    // ModelCache decides which bundles to load and when, including any repeat after a repair; this
    // callback only turns one bundle path into a model.
    ModelCache::loadBundles(repo, modelNames, directory, variant, progressHandler,
                            [&](const std::string& name, const fs::path& bundle) {
                                // Assignment through operator[] means a name loaded again, as on a
                                // repeated pass, keeps its latest model.
                                models[name] = coreml::MLModel::load(bundle, configuration);
                            });
    return models;
}

// Same road as loadModels, but the caller decides what loading a bundle means, and no
// configuration is built here.
void DownloadUtils::loadModelBundles(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                     const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                                     const BundleLoader& load) {
    ModelCache::loadBundles(repo, modelNames, directory, variant, progressHandler, load);
}

void DownloadUtils::loadModelBundles(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                     const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                                     const BundleLoader& load, const FolderLoader& finish) {
    ModelCache::loadBundles(repo, modelNames, directory, variant, progressHandler, load, finish);
}

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) { ModelCache::clear(repo, directory); }

void DownloadUtils::clearAllModelCaches() { ModelCache::clearAll(); }

}  // namespace vocalith
