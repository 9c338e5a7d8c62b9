#pragma once

#include <vector>

namespace vocalith::StyleTTS2DiffusionSchedule {

// The numSteps + 1 noise levels of a Karras schedule, falling from sigmaMax to sigmaMin and
// ending with 0. std::invalid_argument for fewer than 2 steps, whose spacing divides by zero.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace vocalith::StyleTTS2DiffusionSchedule
