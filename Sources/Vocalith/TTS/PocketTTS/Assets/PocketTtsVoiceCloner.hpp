#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

#include <filesystem>
#include <span>
#include <vector>

// Turns a short recording into a voice through the Mimi encoder ("audio" [1, 1, 240000] at 24 kHz
// to "conditioning" [1, F, 1024]) and keeps voices in files of raw little-endian floats.
namespace vocalith::PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int frameSize = 1920;
inline constexpr int encoderInputSamples = 240000;
inline constexpr int maxVoiceFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

PocketTtsVoiceData cloneVoice(const std::filesystem::path& url, const coreml::MLModel& encoder);
// Samples already 24 kHz mono; clips over ten seconds are cut to the window. A sample in the
// window that is not finite or beyond ±SampleRange::maxRecordedMagnitude is processingFailed.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder);
// Written beside the target and renamed over it, so a failed write keeps the old file.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url);
PocketTtsVoiceData loadVoice(const std::filesystem::path& url);
// The clip decoded to 24 kHz mono.
std::vector<float> loadAudio(const std::filesystem::path& url);
// The first `frames` frames of width `embDim` of an encoder output [1, F, D, …] (element [0, f, j,
// 0, …] of each), dense, read through the array's strides and data type; processingFailed when
// the output holds fewer frames, narrower ones, or fewer values than they need (an empty batch).
std::vector<float> extractConditioning(const coreml::MLMultiArray& array, int64_t frames, int64_t embDim);

}  // namespace vocalith::PocketTtsVoiceCloner
