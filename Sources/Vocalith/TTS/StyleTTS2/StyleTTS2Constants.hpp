#pragma once

#include <array>
#include <cstdint>

// The fixed numbers of the StyleTTS2 engine: output rate, the reference-mel front end, the
// diffusion schedule, the style blend and the token-length buckets.
namespace vocalith::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;
inline constexpr int tailTrimSamples = 50;
// Token counts up to this use the unbucketed BERT and sampler models.
inline constexpr int defaultBertTokens = 57;
inline constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};

inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
// The filterbank's frequency axis is laid out for this rate, although the audio is 24 kHz.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;
inline constexpr float melLogEpsilon = 1e-5f;

inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;
inline constexpr int diffusionSteps = 5;

inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
// Elements below the split are the acoustic half of a style vector, the rest the prosodic half.
inline constexpr int refSplit = 128;
// Channels of the decoder's pre-upsampling features.
inline constexpr int decoderChannels = 512;
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace vocalith::StyleTTS2Constants
