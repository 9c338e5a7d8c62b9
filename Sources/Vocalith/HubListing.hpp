#pragma once

#include <cstdint>
#include <optional>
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

private:
    bool matchesPrefix(std::string_view path) const;
    bool leadsToPrefix(std::string_view path) const;

    std::optional<std::string> subPath_;
    std::vector<std::string> prefixes_;
};

}  // namespace vocalith
