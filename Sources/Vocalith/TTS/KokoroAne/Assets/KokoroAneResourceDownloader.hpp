#pragma once

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/Shared/TtsVoiceName.hpp"

#include <filesystem>
#include <optional>
#include <string>

// Makes the Kokoro engine's files present, fetching what is missing from the hub repository
// "Brackwater/kokoro-82m-coreml". Required assets fail with the error; optional ones log a line
// and give nothing. Single files go through the hub client's request path, so offline mode
// blocks them too. `directory` is a models root (default: Models under the synthesis asset
// root). A stage bundle counts as present with everything the runtime loads from it, a file
// when it is not empty.
namespace vocalith::KokoroAneResourceDownloader {

inline constexpr const char* modelsSubdirectory = "Models";

// `directory`, or Models under the synthesis asset root.
std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory);
// The variant's repository folder, downloading the catalogue's set when a file is missing.
std::filesystem::path ensureModels(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
// "<voice>.bin" (under "voices" except for English); the name keeps its letters, digits and
// "_" only, and one left empty fails with downloadFailed("Invalid voice name: ...").
std::filesystem::path ensureVoicePack(const std::string& name, const std::filesystem::path& repoDirectory, KokoroAneVariant variant);
// The voice pack read from the file ensureVoicePack makes present; a pack that does not read
// (empty, cut short, unreadable) is deleted and fetched once more, then its error is thrown.
KokoroAneVoicePack loadVoicePack(const std::string& name, const std::filesystem::path& repoDirectory, KokoroAneVariant variant);
// The pinyin dictionaries in "g2p" (required).
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});
// The jieba tables in "g2p"; none when one cannot be had.
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
// The g2pW vocabulary, character list and bundle in "g2pw"; none when one cannot be had.
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
// The "kokoro" folder holding "us_lexicon_cache.json"; none when it cannot be had.
std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory = std::nullopt);
// The shared grapheme-to-phoneme bundles and vocabulary in the models root's "kokoro" folder.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const DownloadUtils::ProgressHandler& progressHandler = {});

using TtsVoiceName::sanitizedVoiceName;

}  // namespace vocalith::KokoroAneResourceDownloader
