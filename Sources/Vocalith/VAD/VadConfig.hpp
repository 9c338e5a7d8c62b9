#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"

namespace vocalith {

// Settings of the voice activity detector. Nothing is checked: every value is taken as given.
struct VadConfig {
    // A chunk whose speech probability is at or above this is voice; also the speech threshold
    // of segmentation and streaming when their settings give no negative threshold.
    float defaultThreshold = 0.85f;
    // Carried with the settings; the detector behaves the same either way.
    bool debugMode = false;
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
};

}  // namespace vocalith
