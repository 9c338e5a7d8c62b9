#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"

#include <array>
#include <string_view>

namespace vocalith {

// The eight default StyleTTS2 models, in the order the store loads them.
enum class StyleTTS2Stage { textEncoder, bert, refEncoder, fusedDiffusionSampler, durationPredictor, fusedF0nHarSource, decoderPre, decoderUpsample };

namespace StyleTTS2Stages {

inline constexpr std::array<StyleTTS2Stage, 8> allCases = {
    StyleTTS2Stage::textEncoder,       StyleTTS2Stage::bert,       StyleTTS2Stage::refEncoder, StyleTTS2Stage::fusedDiffusionSampler,
    StyleTTS2Stage::durationPredictor, StyleTTS2Stage::fusedF0nHarSource, StyleTTS2Stage::decoderPre, StyleTTS2Stage::decoderUpsample};

// "text_encoder", "bert", ...: the label errors carry.
std::string_view label(StyleTTS2Stage stage);
// "text_encoder_fp16.mlmodelc", ...
std::string_view fileName(StyleTTS2Stage stage);
// Where the stage is placed unless the store is CPU only (recorded; the runtime computes on the CPU).
coreml::MLComputeUnits computeUnits(StyleTTS2Stage stage);

}  // namespace StyleTTS2Stages

}  // namespace vocalith
