/*
 * Loads the pronunciation lexicon JSON for one cache object and hands out copies of both maps
 * under a mutex. ensureLoaded checks the stored state and that the file exists, then load parses
 * it and filters the "lower" and "caseSensitive" objects into locals. It stores them only when the
 * lower map is non-empty. A parse or shape failure clears both maps and resets isLoaded_, so the
 * next ensureLoaded reads the file again. Because lexicons returns copies, callers keep usable
 * maps even if a later load replaces the stored ones.
 */
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

#include "Base/Json.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/TTS/TTSError.hpp"

#include <stdexcept>

namespace vocalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// One of the file's maps, every token list kept to the allowed tokens; a word keeps its entry
// even when nothing of its list is allowed.
LexiconAssetCache::Lexicon filtered(const Json& payload, const char* key, const std::set<std::string>& allowed) {
    const Json& map = payload.at(key);
    if (!map.is_object()) throw std::invalid_argument(std::string("\"") + key + "\" is not an object");
    LexiconAssetCache::Lexicon out;
    out.reserve(map.size());
    for (const auto& [word, tokens] : map.items()) {
        if (!tokens.is_array()) throw std::invalid_argument("the entry of \"" + word + "\" is not a list");
        std::vector<std::string> kept;
        for (const Json& token : tokens) {
            std::string text = token.get<std::string>();
            if (allowed.contains(text)) kept.push_back(std::move(text));
        }
        out.emplace(word, std::move(kept));
    }
    return out;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens) {
    const std::lock_guard lock(mutex_);
    // A load that succeeded with an empty case-sensitive map does not satisfy this test, so each
    // later call reads the file again.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const std::filesystem::path file = kokoroDirectory / fileName;
    if (!std::filesystem::exists(file)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    load(file, allowedTokens);
}

void LexiconAssetCache::load(const std::filesystem::path& file, const std::set<std::string>& allowedTokens) {
    Lexicon lower;
    Lexicon caseSensitive;
    try {
        // Both maps are built into locals first, so nothing stored changes until parsing and
        // filtering of both have finished.
        const Json payload = Json::parse(FileContents::read(file));
        lower = filtered(payload, "lower", allowedTokens);
        caseSensitive = filtered(payload, "caseSensitive", allowedTokens);
    } catch (const std::exception& error) {
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
    }
    // This throws without touching the stored maps, so any maps from an earlier load stay in place
    // and isLoaded_ keeps its value.
    if (lower.empty()) throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

// The pair is copied while the lock is held, so a concurrent load can never hand out one new map
// and one old one.
LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    const std::lock_guard lock(mutex_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace vocalith
