/*
 * Walks a model's hub repository through the tree API, one listing request per folder, and filters
 * what it finds into files to fetch. A HubListing value holds the filter, an optional sub-path and
 * name prefixes, which decides the folders to descend and the files to keep. listRepository and
 * listSubdirectory each start a walk with a fresh Visited set, and enter checks it against depth,
 * folder-count and repeat limits before each folder's request. parse turns a response body into
 * entries, dropping items without string path and type and any path that could leave the
 * repository. missingCompanions names required non-bundle files the walk did not list, and
 * appendRootFiles picks files with such names out of the root listing.
 */
#include "Vocalith/HubListing.hpp"

#include "Vocalith/HubRequests.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Base/Json.hpp"

#include <algorithm>

namespace vocalith {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

const AppLogger& logger() { return HubRequests::logger(); }

// Items whose path or type is absent or not a string yield no entry, and parse skips them without
// error. A missing or non-integer size leaves the size at -1.
std::optional<HubListingEntry> entryOf(const Json& object) {
    const auto path = object.find("path");
    const auto type = object.find("type");
    if (path == object.end() || !path->is_string() || type == object.end() || !type->is_string()) {
        return std::nullopt;
    }
    HubListingEntry entry{path->get<std::string>(), type->get<std::string>(), -1};
    const auto size = object.find("size");
    if (size == object.end() || !size->is_number_integer()) return entry;
    // Read unsigned first: a size beyond the signed range would otherwise wrap around.
    const bool absurd = size->is_number_unsigned() ? size->get<uint64_t>() > uint64_t(HubListing::maxListedSize)
                                                   : size->get<int64_t>() > HubListing::maxListedSize;
    if (absurd) {
        throw HuggingFaceDownloadError::invalidListing(entry.path, "a listed size of " + size->dump() +
                                                                                      " bytes is beyond any model file");
    }
    // Past the check above, the value is at most maxListedSize, so the signed read keeps it exact.
    entry.size = size->get<int64_t>();
    return entry;
}

// One listing request: rate limits and HTML pages are refused, the rest parsed.
std::vector<HubListingEntry> fetchListing(const std::string& url, const std::string& path,
                                          const std::string& rateLimitMessage, bool viaFetchWithAuth) {
    // listSubdirectory's walk goes through fetchWithAuth, while the repository walk builds the hub
    // request and sends it on the shared session itself.
    const net::HttpResponse response = viaFetchWithAuth ? HubRequests::fetchWithAuth(url)
                                                        : HubRequests::sharedSession().get(HubRequests::hubRequest(url));
    // The status is checked before the body, so a 429 or 503 carrying an HTML page reports
    // rateLimited rather than htmlErrorResponse. Other statuses are not refused here; their body
    // goes on to validation and parsing.
    if (HubRequests::isRateLimitStatus(response.statusCode)) {
        throw HuggingFaceDownloadError::rateLimited(response.statusCode, rateLimitMessage);
    }
    HubRequests::validateJSONResponse(response.body, path);
    return HubListing::parse(response.body);
}

}  // namespace

std::vector<HubListingEntry> HubListing::parse(const std::string& body) {
    // A body that is not JSON fails in the parser itself. JSON that is not an array, or an item
    // that is not an object, throws invalidResponse.
    const Json json = Json::parse(body);
    if (!json.is_array()) throw HuggingFaceDownloadError::invalidResponse();
    std::vector<HubListingEntry> entries;
    entries.reserve(json.size());
    for (const Json& item : json) {
        if (!item.is_object()) throw HuggingFaceDownloadError::invalidResponse();
        auto entry = entryOf(item);
        if (!entry) continue;
        // An escaping path is logged and dropped, and the rest of the listing is still used.
        if (!isSafePath(entry->path)) {
            logger().warning("Ignoring listed path outside the repository: " + entry->path);
            continue;
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

bool HubListing::isSafePath(std::string_view path) {
    if (startsWith(path, "/")) return false;
    size_t start = 0;
    // Every segment between slashes is checked, the last one included, because start may reach
    // path.size(). So "a/.." yields "a" and ".." and is refused, while "a..b" and the empty path
    // pass.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string_view HubListing::lastComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    // With no slash the whole path is its own last component: "a/b.json" gives "b.json", and "x"
    // gives "x".
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

HubListing::HubListing(std::optional<std::string> subPath, std::vector<std::string> prefixes)
    : subPath_(std::move(subPath)), prefixes_(std::move(prefixes)) {}

bool HubListing::matchesPrefix(std::string_view path) const {
    for (const std::string& prefix : prefixes_) {
        // Prefixes compare as plain text, not as whole segments, so prefix "Enc" matches
        // "Encoder.mlmodelc/model.mil".
        if (startsWith(path, prefix)) return true;
    }
    return false;
}

bool HubListing::leadsToPrefix(std::string_view path) const {
    // This asks the reverse question: does some prefix lie inside this folder? Folder
    // "Encoder.mlmodelc" is entered to reach prefix "Encoder.mlmodelc/weights". The added slash
    // stops folder "Enc" from matching prefix "Encoder".
    const std::string folder = std::string(path) + "/";
    for (const std::string& prefix : prefixes_) {
        if (startsWith(prefix, folder)) return true;
    }
    return false;
}

bool HubListing::entersDirectory(std::string_view path) const {
    // With a sub-path, the folder itself and everything below it are entered; other folders then
    // depend on the prefixes alone. With no sub-path and no prefixes, every folder is entered.
    if (subPath_ && (path == *subPath_ || startsWith(path, *subPath_ + "/"))) return true;
    if (!subPath_ && prefixes_.empty()) return true;
    return matchesPrefix(path) || leadsToPrefix(path);
}

bool HubListing::keepsFile(std::string_view path) const {
    // With a sub-path, only files strictly below it qualify, and then only by extension (.json,
    // .model, .bin), by a prefix match, or by an empty prefix list. Without a sub-path, an empty
    // prefix list keeps every file; otherwise prefix matches and .json and .txt files are kept.
    if (subPath_) {
        if (!startsWith(path, *subPath_ + "/")) return false;
        return endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin") || matchesPrefix(path) ||
               prefixes_.empty();
    }
    return prefixes_.empty() || matchesPrefix(path) || endsWith(path, ".json") || endsWith(path, ".txt");
}

std::vector<HubListedFile> HubListing::listRepository(Repo repo, const HubListing& filter, const std::string& path) {
    std::vector<HubListedFile> files;
    // A fresh set for each walk, so the folder limits count this walk only.
    Visited visited;
    appendListing(repo, filter, path, files, visited);
    return files;
}

void HubListing::enter(const std::string& path, Visited& visited) {
    // Depth counts path segments: "" is 0, "a" is 1 and "a/b" is 2.
    const auto depth = std::count(path.begin(), path.end(), '/') + (path.empty() ? 0 : 1);
    if (depth > maxDepth) {
        throw HuggingFaceDownloadError::invalidListing(
            path, "folders nest more than " + std::to_string(maxDepth) + " deep");
    }
    // Checked before inserting, so one walk lists at most maxFolders folders.
    if (visited.size() >= maxFolders) {
        throw HuggingFaceDownloadError::invalidListing(
            path, "more than " + std::to_string(maxFolders) + " folders are listed");
    }
    // A path already visited means the listing led back to a folder already walked, which would
    // otherwise recurse without end.
    if (!visited.insert(path).second) {
        throw HuggingFaceDownloadError::invalidListing(path, "the folder is listed inside itself");
    }
}

void HubListing::appendListing(Repo repo, const HubListing& filter, const std::string& path,
                               std::vector<HubListedFile>& files, Visited& visited) {
    enter(path, visited);
    // The root is listed as tree/main, and any folder as tree/main/<path>.
    const std::string treePath = path.empty() ? "tree/main" : "tree/main/" + path;
    const auto entries = fetchListing(ModelRegistry::apiModels(repo.remotePath(), treePath), path,
                                      "Rate limited while listing files", false);
    for (const HubListingEntry& entry : entries) {
        // Entry paths are used as full repository paths, both by the filter and for the next
        // request. Types other than directory and file are ignored.
        if (entry.type == "directory" && filter.entersDirectory(entry.path)) {
            appendListing(repo, filter, entry.path, files, visited);
        } else if (entry.type == "file" && filter.keepsFile(entry.path)) {
            files.push_back({entry.path, entry.size});
        }
    }
}

void HubListing::appendRootFiles(Repo repo, const std::vector<std::string>& missing, std::vector<HubListedFile>& files) {
    // A single root request with no descent, so only top-level files can match. A file is kept
    // when its last component equals a missing name exactly.
    const auto entries = fetchListing(ModelRegistry::apiModels(repo.remotePath(), "tree/main"), "",
                                      "Rate limited while listing root files", false);
    for (const HubListingEntry& entry : entries) {
        const std::string_view name = lastComponent(entry.path);
        if (entry.type == "file" && std::find(missing.begin(), missing.end(), name) != missing.end()) {
            files.push_back({entry.path, entry.size});
        }
    }
}

std::vector<std::string> HubListing::missingCompanions(const ModelNames::NameSet& required,
                                                       const std::vector<HubListedFile>& files) {
    std::vector<std::string> missing;
    for (const std::string& name : required) {
        // Bundle folders are skipped; only companion files are checked. A required
        // "meta/vocab.json" counts as listed when any listed file's own name is "vocab.json",
        // whatever its folder.
        if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
        const std::string_view last = lastComponent(name);
        const bool listed = std::any_of(files.begin(), files.end(),
                                        [&](const HubListedFile& file) { return lastComponent(file.path) == last; });
        if (!listed) missing.push_back(name);
    }
    return missing;
}

std::vector<HubListedFile> HubListing::listSubdirectory(Repo repo, const std::string& path,
                                                        const std::function<bool(const std::string&)>& shouldSkip) {
    std::vector<HubListedFile> files;
    Visited visited;
    appendSubdirectory(repo, path, shouldSkip, files, visited);
    return files;
}

void HubListing::appendSubdirectory(Repo repo, const std::string& path,
                                    const std::function<bool(const std::string&)>& shouldSkip,
                                    std::vector<HubListedFile>& files, Visited& visited) {
    enter(path, visited);
    const auto entries = fetchListing(ModelRegistry::apiModels(repo.remotePath(), "tree/main/" + path), path,
                                      "Rate limited while listing files in " + path, true);
    for (const HubListingEntry& entry : entries) {
        // No filter applies here: every file is kept unless shouldSkip refuses its path, and a
        // refused directory is not descended.
        if (shouldSkip && shouldSkip(entry.path)) continue;
        if (entry.type == "directory") {
            appendSubdirectory(repo, entry.path, shouldSkip, files, visited);
        } else if (entry.type == "file") {
            files.push_back({entry.path, entry.size});
        }
    }
}

}  // namespace vocalith
