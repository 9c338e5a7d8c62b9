#pragma once

#include "Vocalith/Shared/Language.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

// Keeps an emitted token inside the requested language's script by choosing again among the
// joint model's top-K candidates. Stateless; safe from any thread.
struct TokenLanguageFilter {
    TokenLanguageFilter() = delete;

    struct Choice {
        int tokenId = 0;
        // The chosen candidate's softmax share over the whole top-K list, in [0, 1].
        float probability = 0;
    };

    // True when every Unicode scalar of `text` lies in the script's set (true for "").
    // Malformed UTF-8 lies in no set.
    static bool matches(std::string_view text, Script script);

    // The highest-logit candidate whose piece, without word-start marks, is wholly in
    // `preferredScript` (a piece of marks only matches); none when no candidate matches.
    static std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                            const std::unordered_map<int, std::string>& vocabulary,
                                            Script preferredScript);
};

}  // namespace vocalith
