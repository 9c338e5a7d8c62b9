#pragma once

#include "Base/Error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace net {

// Transport failure of a request that got no HTTP answer. The codes are the classes a caller's
// retry policy tells apart; everything else is `other`.
class TransferError : public vocalith::Error {
public:
    enum class Code {
        timedOut,
        cannotConnectToHost,
        cannotFindHost,
        networkConnectionLost,
        notConnectedToInternet,
        secureConnectionFailed,
        resourceUnavailable,
        cancelled,
        other,
    };

    TransferError(Code code, std::string message);

    Code code() const { return code_; }
    std::string plainText() const override;
    static std::string_view caseName(Code code);

private:
    Code code_;
};

// One proxy of one URL scheme: only its host and port reach the transport.
struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;
    bool operator==(const ProxySettings&) const = default;
};

struct HttpRequest {
    std::string url;
    // Longest wait for the connection, and then between two pieces of data: a transfer that keeps
    // moving is never cut off, whatever its length.
    std::chrono::duration<double> timeout{60.0};
    // The one extra header a request may carry (name, value).
    std::optional<std::pair<std::string, std::string>> header;
};

struct HttpResponse {
    int statusCode = 0;
    std::string body;
};

// (bytes written so far, bytes expected or -1 when the server did not say).
using ByteProgress = std::function<void(int64_t written, int64_t expected)>;

// A GET-only HTTP client on libcurl. Proxies are those given at construction and nothing else:
// the transport's own reading of proxy variables is switched off, so the settings fixed when a
// client is made stay in force. Redirects are followed (http and https only); a custom header is
// not carried to another host. Safe to use from several threads at once.
class HttpClient {
public:
    explicit HttpClient(ProxySettings proxies = {});

    const ProxySettings& proxies() const { return proxies_; }

    // The whole body in memory, whatever the status. Throws TransferError.
    HttpResponse get(const HttpRequest& request) const;

    // The body written to `file` (created or truncated), whatever the status; `onProgress`, when
    // given, is called after every chunk written. The returned response has an empty body.
    // Throws TransferError, or std::filesystem::filesystem_error when the file cannot be written.
    HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                          const ByteProgress& onProgress = {}) const;

private:
    ProxySettings proxies_;
};

}  // namespace net
