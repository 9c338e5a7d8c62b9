#pragma once

#include "Platform/Net/HttpClient.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Base/Error.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace vocalith {

// Fetches one described file (a lexicon, a voice table, ...) into place unless it is already
// there. Callers pass the transport and their own logger.
class AssetDownloader {
public:
    class Error : public vocalith::Error {
    public:
        enum class Case { invalidResponse };
        Error(std::string description, int statusCode);
        Case kind() const { return Case::invalidResponse; }
        int statusCode() const { return statusCode_; }
        const std::string& assetDescription() const { return assetDescription_; }
        std::string plainText() const override;

    private:
        std::string assetDescription_;
        int statusCode_;
    };

    // Receives the bytes and the destination.
    using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
    // Receives the downloaded temporary file (beside the destination) and the destination.
    using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    struct TransferMode {
        enum class Kind { data, file };
        Kind kind = Kind::data;
        DataWriter writer;
        FileMover mover;

        static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
        static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
    };

    struct Descriptor {
        std::string description;
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode = TransferMode::data(defaultDataWriter());
    };

    AssetDownloader() = delete;

    static std::filesystem::path ensure(const Descriptor& descriptor, const net::HttpClient& session,
                                        const AppLogger& logger);
    static std::string fetchData(const std::string& url, const std::string& description,
                                 const net::HttpClient& session, const AppLogger& logger);

    // Writes through a temporary file renamed into place, replacing what was there.
    static DataWriter defaultDataWriter();
    // Removes what is at the destination, then moves the temporary file there.
    static FileMover defaultFileMover();
};

}  // namespace vocalith
