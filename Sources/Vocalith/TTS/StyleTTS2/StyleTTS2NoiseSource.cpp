/*
 * Turns a 64-bit state into standard normal floats in three layers. next() advances and scrambles
 * the state, uniform() keeps the top 53 bits as a fraction in [0, 1) and replaces zero, and
 * nextGaussian() combines two uniforms by Box-Muller. nextGaussianArray() repeats nextGaussian()
 * for a given count.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vocalith {

namespace {

constexpr double smallestNormal = 2.2250738585072014e-308;
constexpr double twoPi = 6.283185307179586;

}  // namespace

uint64_t StyleTTS2NoiseSource::next() {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double StyleTTS2NoiseSource::uniform() {
    // Shifting out 11 bits leaves 53, the width of a double's mantissa, so every fraction is
    // exact; a zero would make log(u1) below infinite.
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    return u == 0.0 ? smallestNormal : u;
}

float StyleTTS2NoiseSource::nextGaussian() {
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    return static_cast<float>(r * std::cos(twoPi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int64_t count) {
    if (count < 0) throw std::invalid_argument("noise count must not be negative, got " + std::to_string(count));
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) value = nextGaussian();
    return values;
}

}  // namespace vocalith
