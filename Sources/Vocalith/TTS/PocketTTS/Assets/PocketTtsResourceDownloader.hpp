#pragma once

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <filesystem>
#include <optional>
#include <string>

// Makes the data of a PocketTTS language pack present in the synthesis cache, from the hub
// repository "Brackwater/pocket-tts-coreml": root/"Models"/"pocket-tts" mirrors the repository.
// Single files (voices, the bos_before_voice backfill) honour the offline switch.
namespace vocalith::PocketTtsResourceDownloader {

// root/"Models"/"pocket-tts", root being `directory` or the synthesis asset root.
std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
// The language root (…/v2.1/<language>), downloading the pack when a bundle the placement needs
// or a constant the store reads is missing, empty or incomplete.
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
// "mimi_encoderv2.mlmodelc" in the repository folder, downloading it when missing.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
// The shipped voice, fetched into "constants_bin" when missing or empty, then read; a voice
// that does not read is deleted and fetched once more before its error is thrown.
PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language, const std::filesystem::path& languageRoot);
// The download filter over repository paths: no uncompiled packages, no "constants" folder,
// no ".DS_Store" or "verify.wav".
bool shouldSkipAsset(const std::string& path);

}  // namespace vocalith::PocketTtsResourceDownloader
