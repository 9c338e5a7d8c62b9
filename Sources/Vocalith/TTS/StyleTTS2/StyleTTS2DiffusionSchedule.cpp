/*
 * Builds a Karras noise schedule. It interpolates linearly between sigmaMax^(1/rho) and
 * sigmaMin^(1/rho) and raises each point back to the power rho. The numSteps values run from
 * sigmaMax down to sigmaMin, up to rounding, followed by one extra trailing 0.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vocalith::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    if (numSteps < 2) throw std::invalid_argument("Karras schedule needs at least 2 steps, got " + std::to_string(numSteps));
    const double inv = 1.0 / rho;
    const double maxR = std::pow(sigmaMax, inv);
    const double minR = std::pow(sigmaMin, inv);
    // The extra final slot is never written and stays 0.0.
    std::vector<double> sigmas(static_cast<size_t>(numSteps) + 1, 0.0);
    for (int i = 0; i < numSteps; ++i) {
        // t runs from 0 to 1 inclusive, so numSteps = 2 gives sigmaMax, then sigmaMin, then 0.
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas[static_cast<size_t>(i)] = std::pow(maxR + t * (minR - maxR), rho);
    }
    return sigmas;
}

}  // namespace vocalith::StyleTTS2DiffusionSchedule
