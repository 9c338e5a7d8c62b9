#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Vocalith/ModelNameSet.hpp"
#include "Vocalith/Repo.hpp"
#include "Base/Error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The model-hub client: listing and downloading repositories into the local model cache with
// retry, the access token and offline switch, and loading cached bundles with cache repair.
// All members are static.
class DownloadUtils {
public:
    class OfflineError : public vocalith::Error {
    public:
        enum class Case { networkDisabled, modelMissing };
        static OfflineError networkDisabled(std::string operation);
        static OfflineError modelMissing(std::string repo, std::vector<std::string> missing);

        Case kind() const { return kind_; }
        const std::string& operation() const { return operation_; }
        const std::string& repo() const { return repo_; }
        const std::vector<std::string>& missing() const { return missing_; }
        std::string plainText() const override;

    private:
        OfflineError(Case kind, std::string description);
        Case kind_;
        std::string operation_;
        std::string repo_;
        std::vector<std::string> missing_;
    };

    class HuggingFaceDownloadError : public vocalith::Error {
    public:
        enum class Case {
            rateLimited,
            downloadFailed,
            modelNotFound,
            htmlErrorResponse,
            invalidResponse,
            invalidListing,
            invalidToken,
        };
        static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
        // The HTTP status that refused a download, as the underlying error of domain "HTTP".
        static HuggingFaceDownloadError downloadFailed(std::string path, int httpStatus);
        static HuggingFaceDownloadError modelNotFound(std::string path);
        static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
        static HuggingFaceDownloadError invalidResponse();
        // A listing that cannot be walked safely: it loops, nests too deep or lists absurd sizes.
        static HuggingFaceDownloadError invalidListing(std::string path, std::string reason);
        // An access token that cannot be sent as a header value (it holds control characters).
        static HuggingFaceDownloadError invalidToken(std::string variable);

        Case kind() const { return kind_; }
        int statusCode() const { return statusCode_; }
        const std::string& message() const { return message_; }
        const std::string& path() const { return path_; }
        const std::string& snippet() const { return snippet_; }
        const std::string& underlyingDomain() const { return underlyingDomain_; }
        std::string plainText() const override;

    private:
        HuggingFaceDownloadError(Case kind, std::string description);
        Case kind_;
        int statusCode_ = 0;
        std::string message_;
        std::string path_;
        std::string snippet_;
        std::string underlyingDomain_;
    };

    // A bundle on disk that cannot be loaded as it stands: missing, not a folder, or without
    // "coremldata.bin". Its cases keep the platform's file error codes.
    class ModelFileError : public vocalith::Error {
    public:
        enum class Case { fileNoSuchFile = 4, fileReadCorruptFile = 259 };
        ModelFileError(Case kind, std::filesystem::path path, std::string description);

        Case kind() const { return kind_; }
        int code() const { return static_cast<int>(kind_); }
        const std::filesystem::path& path() const { return path_; }
        std::string plainText() const override;

    private:
        Case kind_;
        std::filesystem::path path_;
    };

    struct DownloadConfig {
        double timeout = 1800;
        static DownloadConfig defaultConfig() { return {}; }
    };

    struct DownloadPhase {
        enum class Kind { downloading, compiling, listing };
        Kind kind = Kind::listing;
        int completedFiles = 0;
        int totalFiles = 0;
        std::string modelName;

        static DownloadPhase downloading(int completedFiles, int totalFiles) {
            return {Kind::downloading, completedFiles, totalFiles, {}};
        }
        static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
        static DownloadPhase listing() { return {}; }
        bool operator==(const DownloadPhase&) const = default;
    };

    struct DownloadProgress {
        double fractionCompleted = 0;
        DownloadPhase phase;
        bool operator==(const DownloadProgress&) const = default;
    };

    // Called on the downloading thread, between steps and after every chunk written.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;
    // True skips a listed path (and, for a folder, everything below it).
    using SkipPredicate = std::function<bool(const std::string& path)>;
    // Loads one bundle; anything it throws counts as a damaged bundle.
    using BundleLoader = std::function<void(const std::string& name, const std::filesystem::path& bundle)>;
    using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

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

    static void clearModelCache(Repo repo, const std::filesystem::path& directory);
    static void clearAllModelCaches();

    // Creates `target` and missing parents; a plain file blocking the way is removed, but only
    // at or below `root`: above it the creation fails.
    static void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& root);

    // 429 and 503: the hub asks the client to slow down.
    static bool isRateLimitStatus(int status);

    // Whether a failed download attempt is worth another one.
    static bool isRetryableDownloadError(const std::exception& error);

private:
    static void loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                               const std::filesystem::path& directory, const std::optional<std::string>& variant,
                               const ProgressHandler& progressHandler, const BundleLoader& load, bool& damaged);
    // A body whose length differs from a known `expectedSize` (not negative) is a failed attempt.
    static void downloadFileWithRetry(const net::HttpRequest& request, const std::string& path,
                                      const std::filesystem::path& file, int64_t expectedSize,
                                      const net::ByteProgress& onProgress, int maxAttempts, double minBackoff);
    static void backOff(int attempt, double minBackoff, const std::string& what, const std::exception& error);
};

}  // namespace vocalith
