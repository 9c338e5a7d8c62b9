#pragma once

#include "Base/Error.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// What a language pack's "constants_bin" folder holds besides the decoder's initial state.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 floats
    // N × 1024 floats, row per token id; read-only and shared by every copy of the bundle.
    std::shared_ptr<const std::vector<float>> textEmbedTable;
    std::shared_ptr<const SentencePieceTokenizer> tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 floats when present
};

// Reads "constants_bin": the float files, the tokenizer model and the shipped voices
// (safetensors key-value cache snapshots). Every read is checked against the bytes present.
namespace PocketTtsConstantsLoader {

class LoadError : public Error {
public:
    enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
    static LoadError fileNotFound(std::string item);
    static LoadError invalidSize(std::string what, int64_t expected, int64_t actual);
    static LoadError malformed(std::string problem);
    static LoadError tokenizerLoadFailed(std::string description);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    int64_t expected() const noexcept { return expected_; }
    int64_t actual() const noexcept { return actual_; }
    // No description of its own: the case and its payload.
    std::string plainText() const override { return description(); }

private:
    LoadError(Case errorCase, std::string text, int64_t expected, int64_t actual, std::string plain);
    Case case_;
    std::string text_;
    int64_t expected_ = 0;
    int64_t actual_ = 0;
};

struct SafetensorsTensor {
    std::string dtype;
    std::vector<int64_t> shape;
    int64_t byteOffset = 0;  // absolute, in the file
    int64_t byteCount = 0;
};

// The files of "constants_bin" that load() cannot do without.
inline constexpr std::array<std::string_view, 3> requiredFiles = {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model"};

// `reading`, when given, is told each file before it is read.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot,
                              const std::function<void(const std::filesystem::path&)>& reading = {});
// A shipped voice: the sanitized name + ".safetensors" in the pack's "constants_bin".
PocketTtsVoiceData loadVoice(const std::string& name, const std::filesystem::path& languageRoot);
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);
// The tensors a safetensors header describes; `fileLabel` starts every error text.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view data, const std::string& fileLabel);
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(std::string_view data, const std::string& voiceName);

}  // namespace PocketTtsConstantsLoader

}  // namespace vocalith
