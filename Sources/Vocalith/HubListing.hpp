#pragma once

#include "Vocalith/ModelNameSet.hpp"
#include "Vocalith/Repo.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// One entry of a hub repository tree listing.
struct HubListingEntry {
    std::string path;
    std::string type;  // "file" or "directory"; others are ignored by every reader
    int64_t size = -1;  // -1 when absent or not an integer
};

// A file chosen for download: its path from the repository root and its listed size.
struct HubListedFile {
    std::string path;
    int64_t size = -1;
    bool operator==(const HubListedFile&) const = default;
};

// Reading tree listings of the hub, and the filter that picks what one catalogue entry needs.
class HubListing {
public:
    // Entries of a listing body in order. An entry lacking a String "path" or "type" is dropped,
    // and so is one whose path is absolute or climbs with "..": nothing listed may land outside
    // the destination. Throws the JSON parser's error, or invalidResponse for another shape.
    static std::vector<HubListingEntry> parse(const std::string& body);

    static bool isSafePath(std::string_view path);

    // Last "/"-separated component of a path.
    static std::string_view lastComponent(std::string_view path);

    // With a sub-path S the entry's files lie under S; `prefixes` are the required names as
    // folder prefixes ("N/" or "S/N/").
    HubListing(std::optional<std::string> subPath, std::vector<std::string> prefixes);

    bool entersDirectory(std::string_view path) const;
    bool keepsFile(std::string_view path) const;

    // The files below `path` that the filter keeps, depth first in listing order.
    static std::vector<HubListedFile> listRepository(Repo repo, const HubListing& filter, const std::string& path);
    // Adds the repository's root files whose names are among `missing`.
    static void appendRootFiles(Repo repo, const std::vector<std::string>& missing, std::vector<HubListedFile>& files);
    // Required names that are no bundle and that no listed file carries as its last component.
    static std::vector<std::string> missingCompanions(const ModelNames::NameSet& required,
                                                      const std::vector<HubListedFile>& files);
    // Every file below a sub-folder, minus what `shouldSkip` refuses (a refused folder is not entered).
    static std::vector<HubListedFile> listSubdirectory(Repo repo, const std::string& path,
                                                       const std::function<bool(const std::string&)>& shouldSkip);

    // Folders nested deeper than this below the listed one make the listing invalid.
    static constexpr int maxDepth = 64;
    // More folders than this in one walk make the listing invalid.
    static constexpr size_t maxFolders = 4096;
    // A listed size beyond this (256 TiB) is no model file: the listing is refused.
    static constexpr int64_t maxListedSize = int64_t{1} << 48;

private:
    // The folders a walk has listed: a hostile listing may name a folder it already holds.
    using Visited = std::set<std::string>;

    static void appendListing(Repo repo, const HubListing& filter, const std::string& path,
                              std::vector<HubListedFile>& files, Visited& visited);
    static void appendSubdirectory(Repo repo, const std::string& path,
                                   const std::function<bool(const std::string&)>& shouldSkip,
                                   std::vector<HubListedFile>& files, Visited& visited);
    // Marks `path` as listed; throws invalidListing when it was listed before or lies too deep.
    static void enter(const std::string& path, Visited& visited);

    bool matchesPrefix(std::string_view path) const;
    bool leadsToPrefix(std::string_view path) const;

    std::optional<std::string> subPath_;
    std::vector<std::string> prefixes_;
};

}  // namespace vocalith
