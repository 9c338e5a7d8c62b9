/*
 * Downloads one repository file: it resolves the URL through the model registry, fetches it with
 * hub credentials, rejects any non-2xx status and stores the body with the asset downloader's
 * default writer.
 */
#include "Vocalith/TTS/Shared/TtsAssetFetch.hpp"

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"

namespace vocalith::TtsAssetFetch {

std::size_t fetchFile(std::string_view repository, const std::string& remotePath, const std::string& description,
                      const std::filesystem::path& destination, const AppLogger& logger) {
    const std::string url = ModelRegistry::resolveModel(repository, remotePath);
    logger.debug("Fetching " + description + " from " + url);
    const net::HttpResponse response = DownloadUtils::fetchWithAuth(url);
    // The status is checked before the writer runs, so an error response is never written to
    // destination.
    if (response.statusCode < 200 || response.statusCode > 299) throw AssetDownloader::Error(description, response.statusCode);
    AssetDownloader::defaultDataWriter()(response.body, destination);
    return response.body.size();
}

}  // namespace vocalith::TtsAssetFetch
