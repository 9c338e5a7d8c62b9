/*
 * Implements the downloader. ensure skips an existing destination, creates the parent directory
 * and requests the remote URL with a 60-second timeout. It then hands the result to the
 * descriptor's writer, with the body in memory, or to its mover, with a temporary file beside the
 * destination. fetchData returns a body directly. Both throw the downloader's Error for any status
 * outside 200–299.
 */
#include "Vocalith/Shared/AssetDownloader.hpp"

#include "Vocalith/Shared/PartialFile.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// Any 2xx status counts as success, e.g. 204 passes and 304 throws.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

net::HttpRequest plainRequest(const std::string& url) {
    net::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::duration<double>(60.0);
    return request;
}

}  // namespace

// The readable message is built once for the base error; plainText gives the structured form with
// the quoted description and the code.
AssetDownloader::Error::Error(std::string description, int statusCode)
    : vocalith::Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + description),
      assetDescription_(std::move(description)),
      statusCode_(statusCode) {}

std::string AssetDownloader::Error::plainText() const {
    return caseWithValue("invalidResponse",
                         "description: " + quoted(assetDescription_) + ", statusCode: " + std::to_string(statusCode_));
}

AssetDownloader::DataWriter AssetDownloader::defaultDataWriter() {
    // The bytes go to PartialFile's location first, and moveInto then places them at the
    // destination.
    return [](const std::string& bytes, const fs::path& destination) {
        PartialFile partial(destination);
        partial.write(bytes);
        partial.moveInto(destination);
    };
}

AssetDownloader::FileMover AssetDownloader::defaultFileMover() {
    return [](const fs::path& temporary, const fs::path& destination) {
        // symlink_status also sees a dangling link, which a status-based check would miss.
        // remove_all clears even a directory, so the rename has a free target.
        if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
        fs::rename(temporary, destination);
    };
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const net::HttpClient& session, const AppLogger& logger) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code ignored;
    // The error_code overload keeps a failed status query from throwing; such a path reads as
    // absent and the download goes ahead.
    if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, ignored))) return destination;
    // Throws on failure before any network work is done, and does nothing when the directory
    // already exists.
    fs::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");
    const net::HttpRequest request = plainRequest(descriptor.remoteURL);
    if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        const net::HttpResponse response = session.get(request);
        if (!isSuccess(response.statusCode)) throw Error(descriptor.description, response.statusCode);
        descriptor.transferMode.writer(response.body, destination);
    } else {
        // The partial file only supplies a path here: the session downloads into it and the mover
        // takes it from there.
        const PartialFile partial(destination);
        const net::HttpResponse response = session.download(request, partial.path());
        // The status is checked only after the body has been written to the temporary path, so a
        // failed response never reaches the mover.
        if (!isSuccess(response.statusCode)) throw Error(descriptor.description, response.statusCode);
        descriptor.transferMode.mover(partial.path(), destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       const net::HttpClient& session, const AppLogger& logger) {
    logger.debug("Fetching " + description + " from " + url);
    net::HttpResponse response = session.get(plainRequest(url));
    if (!isSuccess(response.statusCode)) throw Error(description, response.statusCode);
    // Moves the body out of the response instead of copying it.
    return std::move(response.body);
}

}  // namespace vocalith
