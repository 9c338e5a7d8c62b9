#pragma once

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <filesystem>
#include <optional>
#include <string>

// Makes the Supertonic3 model folder ("supertonic-3" under the models root: `directory`, or
// Models under the synthesis asset root) hold what a vector-estimator variant needs, and fetches
// voice styles one file at a time. A bundle counts as present with everything the runtime loads
// from it, a file when it is not empty.
namespace vocalith::Supertonic3ResourceDownloader {

// `directory`, or Models under the synthesis asset root (created).
std::filesystem::path cacheRoot(const std::optional<std::filesystem::path>& directory);
// The model folder, downloading the variant's required set when a path is missing; a hub
// failure becomes downloadFailed.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::optional<std::string>& veVariant,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
// The voice's style file, fetched alone from "voice_styles" when absent or empty.
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadUtils::ProgressHandler& progressHandler = {});
// The voice's style read from that file; a style that does not read (empty, cut short, not a
// style) is deleted and fetched once more before its voiceStyleLoadFailed is thrown.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadUtils::ProgressHandler& progressHandler = {});

}  // namespace vocalith::Supertonic3ResourceDownloader
