#pragma once

#include <array>

namespace vocalith {

// The local speakers (of three) active in each powerset class of the segmentation models: silence,
// each speaker alone, each pair, and all three (a class only models of eight classes have).
inline constexpr std::array<std::array<bool, 3>, 8> powersetSpeakers{{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
    {true, true, true},
}};

}  // namespace vocalith
