#pragma once

#include <string_view>

namespace vocalith {

// The Mandarin text front end: Mandarin text to Kokoro's Mandarin phoneme symbols.
class MandarinG2P {
public:
    // True when any scalar is a CJK ideograph (U+4E00–9FFF, U+3400–4DBF, U+F900–FAFF,
    // U+20000–2FA1F, U+30000–3134F) or U+3007.
    static bool looksLikeHanzi(std::string_view text);
};

}  // namespace vocalith
