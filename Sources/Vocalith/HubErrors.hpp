#pragma once

#include "Base/Error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vocalith {

// The errors of the hub client, from every step of its road (requests, listing, repository fetch,
// bundle loading); `DownloadUtils` names them as its own.

// A network step refused, or a required file absent, while offline mode is on.
class OfflineError : public Error {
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

class HuggingFaceDownloadError : public Error {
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
class ModelFileError : public Error {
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

}  // namespace vocalith
