#pragma once

#include "Platform/Net/HttpClient.hpp"
#include "Vocalith/HubErrors.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vocalith {

// The first step of the hub client's road: one request to the hub. It builds requests (URL,
// access token, timeout), holds the transport with its proxies and the offline switch, judges
// answers (statuses, HTML where JSON was expected, short bodies) and retries with back-off.
// It knows nothing of listings, repositories or bundles. All members are static.
class HubRequests {
public:
    struct DownloadConfig {
        double timeout = 1800;
        static DownloadConfig defaultConfig() { return {}; }
    };

    using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

    HubRequests() = delete;

    // The log category of every step of the road.
    static const AppLogger& logger();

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
    // The request for one listed file of the entry's hub repository, its path percent-encoded.
    static net::HttpRequest fileRequest(Repo repo, const std::string& path);

    // One authenticated GET into memory; the status is the caller's to judge.
    static net::HttpResponse fetchWithAuth(const std::string& url);
    // One hub file into memory, every failed attempt retried with exponential back-off.
    static std::string fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts,
                                            double minBackoff);

    // Throws htmlErrorResponse when a body meant to be JSON is an HTML page.
    static void validateJSONResponse(const std::string& body, const std::string& path);

    // One file download into `file` without retry: 429 and 503 are rateLimited, another status
    // outside 2xx downloadFailed, and a body whose length differs from a known `expectedSize`
    // (not negative) a lost connection.
    static void downloadFile(const net::HttpRequest& request, const std::string& path, const std::filesystem::path& file,
                             int64_t expectedSize, const net::ByteProgress& onProgress = {});
    // `downloadFile`, each failed attempt that `isRetryableDownloadError` accepts tried again
    // after an exponential back-off, up to `maxAttempts` attempts.
    static void downloadFileWithRetry(const net::HttpRequest& request, const std::string& path,
                                      const std::filesystem::path& file, int64_t expectedSize,
                                      const net::ByteProgress& onProgress, int maxAttempts, double minBackoff);

    // 429 and 503: the hub asks the client to slow down.
    static bool isRateLimitStatus(int status);

    // Whether a failed download attempt is worth another one.
    static bool isRetryableDownloadError(const std::exception& error);

private:
    // Runs `attempt` until it returns, it fails with an error `retryable` refuses, or
    // `maxAttempts` attempts (at least one) have failed; the last failure is rethrown.
    template <class Attempt>
    static auto retrying(int maxAttempts, double minBackoff, const std::string& what,
                         bool (*retryable)(const std::exception&), const Attempt& attempt);
    static void backOff(int attempt, double minBackoff, const std::string& what, const std::exception& error);
};

}  // namespace vocalith
