/*
 * Builds the hub client's error values. Each named factory sets a case, a readable description for
 * the Error base and only the fields that case uses, leaving the others empty or zero. plainText
 * renders the same error a second way: the case name with its labelled fields, built with the
 * caseWithValue, caseWithString and quoted helpers. OfflineError and HuggingFaceDownloadError have
 * private constructors that record only case and description, so their factories are how they are
 * made. ModelFileError takes its case, path and description directly.
 */
#include "Vocalith/HubErrors.hpp"

namespace vocalith {

namespace {

// The separator goes only between items: {"a", "b"} with ", " gives "a, b", one item gives itself,
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += separator;
        out += names[i];
    }
    return out;
}

}  // namespace

OfflineError::OfflineError(Case kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

OfflineError OfflineError::networkDisabled(std::string operation) {
    // The description holds the operation as given, and plainText shows it quoted.
    OfflineError error(Case::networkDisabled, "Vocalith offline mode: " + operation + " blocked");
    error.operation_ = std::move(operation);
    return error;
}

OfflineError OfflineError::modelMissing(std::string repo, std::vector<std::string> missing) {
    // Missing names keep their given order: repo "r" with {"x", "y"} ends the description in "for
    // r: x, y".
    OfflineError error(Case::modelMissing,
                       "Vocalith offline mode: required models missing for " + repo + ": " + joined(missing, ", "));
    error.repo_ = std::move(repo);
    error.missing_ = std::move(missing);
    return error;
}

std::string OfflineError::plainText() const {
    // Only networkDisabled reads operation_. Any other kind takes the modelMissing form, which
    // quotes each missing name and lists them inside brackets.
    if (kind_ == Case::networkDisabled) return caseWithValue("networkDisabled", "operation: " + quoted(operation_));
    std::vector<std::string> names;
    for (const std::string& name : missing_) names.push_back(quoted(name));
    return caseWithValue("modelMissing", "repo: " + quoted(repo_) + ", missing: [" + joined(names, ", ") + "]");
}

HuggingFaceDownloadError::HuggingFaceDownloadError(Case kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode,
                                                                                             std::string message) {
    HuggingFaceDownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.message_ = std::move(message);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(std::string path,
                                                                                                int httpStatus) {
    // The status is written into the text, so 404 gives "(HTTP error 404.)", and the domain "HTTP"
    // is recorded beside the status.
    const std::string underlying = "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(httpStatus) + ".)";
    HuggingFaceDownloadError error(Case::downloadFailed, "Failed to download " + path + ": " + underlying);
    error.statusCode_ = httpStatus;
    error.path_ = std::move(path);
    error.underlyingDomain_ = "HTTP";
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(std::string path) {
    HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + path);
    error.path_ = std::move(path);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(std::string path,
                                                                                                   std::string snippet) {
    HuggingFaceDownloadError error(Case::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                                " (rate limit or server issue): " + snippet);
    error.path_ = std::move(path);
    error.snippet_ = std::move(snippet);
    return error;
}

// Carries no fields, so statusCode stays 0 and every string accessor returns an empty string.
HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
    return HuggingFaceDownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidListing(std::string path,
                                                                                                std::string reason) {
    // An empty path stands for the root listing: path "" with reason "loop" reads "Invalid listing
    // of the repository root: loop", while path_ stays empty.
    const std::string where = path.empty() ? "the repository root" : path;
    HuggingFaceDownloadError error(Case::invalidListing, "Invalid listing of " + where + ": " + reason);
    error.path_ = std::move(path);
    error.message_ = std::move(reason);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidToken(std::string variable) {
    HuggingFaceDownloadError error(Case::invalidToken,
                                   "The access token in " + variable + " holds control characters and is not used");
    // message_ holds the variable's name, never the token itself, so neither text form shows the
    // token.
    error.message_ = std::move(variable);
    return error;
}

std::string HuggingFaceDownloadError::plainText() const {
    switch (kind_) {
    case Case::rateLimited:
        return caseWithValue("rateLimited", "statusCode: " + std::to_string(statusCode_) + ", message: " + quoted(message_));
    case Case::downloadFailed:
        // The underlying error is fixed text around the stored status, and no message is included
        // in this form.
        return caseWithValue("downloadFailed", "path: " + quoted(path_) + ", underlying: Error Domain=HTTP Code=" +
                                                   std::to_string(statusCode_) + " \"(null)\"");
    case Case::modelNotFound: return caseWithValue("modelNotFound", "path: " + quoted(path_));
    case Case::htmlErrorResponse:
        return caseWithValue("htmlErrorResponse", "path: " + quoted(path_) + ", snippet: " + quoted(snippet_));
    case Case::invalidResponse: return "invalidResponse";
    case Case::invalidListing:
        return caseWithValue("invalidListing", "path: " + quoted(path_) + ", reason: " + quoted(message_));
    case Case::invalidToken: return caseWithString("invalidToken", message_);
    }
    // Reached only when kind_ holds a value outside the listed cases.
    return "invalidResponse";
}

ModelFileError::ModelFileError(Case kind, std::filesystem::path path, std::string description)
    : Error(std::move(description)), kind_(kind), path_(std::move(path)) {}

std::string ModelFileError::plainText() const {
    // Every case other than fileNoSuchFile renders as fileReadCorruptFile, and the payload is the
    // description rather than the path.
    return caseWithString(kind_ == Case::fileNoSuchFile ? "fileNoSuchFile" : "fileReadCorruptFile", description());
}

}  // namespace vocalith
