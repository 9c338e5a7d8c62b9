/*
 * Maps each default stage to its error label, bundle file name and preferred compute units through
 * one table.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Stage.hpp"

#include "Vocalith/ModelNames.hpp"

namespace vocalith::StyleTTS2Stages {

namespace {

namespace Names = ModelNames::StyleTTS2;
using coreml::MLComputeUnits;

struct Entry {
    std::string_view label;
    std::string_view file;
    MLComputeUnits units;
};

// The table is indexed by the enum's value, so it needs exactly one row per enumerator, kept in
// the enum's declaration order.
constexpr Entry entries[] = {
    {"text_encoder", Names::textEncoderFile, MLComputeUnits::cpuOnly},
    {"bert", Names::bertFile, MLComputeUnits::all},
    {"ref_encoder", Names::refEncoderFile, MLComputeUnits::cpuAndGPU},
    {"fused_diffusion_sampler", Names::fusedDiffusionSamplerFile, MLComputeUnits::all},
    {"duration_predictor", Names::durationPredictorFile, MLComputeUnits::cpuOnly},
    {"fused_f0n_har_source", Names::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly},
    {"decoder_pre", Names::decoderPreFile, MLComputeUnits::cpuAndNeuralEngine},
    {"decoder_upsample", Names::decoderUpsampleFile, MLComputeUnits::cpuOnly},
};

// The lookup is valid only for the eight declared enumerators.
const Entry& entry(StyleTTS2Stage stage) { return entries[static_cast<size_t>(stage)]; }

}  // namespace

std::string_view label(StyleTTS2Stage stage) { return entry(stage).label; }

std::string_view fileName(StyleTTS2Stage stage) { return entry(stage).file; }

coreml::MLComputeUnits computeUnits(StyleTTS2Stage stage) { return entry(stage).units; }

}  // namespace vocalith::StyleTTS2Stages
