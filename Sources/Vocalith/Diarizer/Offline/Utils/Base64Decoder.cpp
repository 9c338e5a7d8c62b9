/*
 * Decodes Base64 by packing each alphabet character's 6-bit value into an accumulator and emitting
 * three bytes per four characters. The table, built at compile time, marks every other byte as
 * outside the alphabet so the loop can skip it.
 */
#include "Vocalith/Diarizer/Offline/Utils/Base64Decoder.hpp"

#include <array>

namespace vocalith {

namespace {

constexpr int8_t notInAlphabet = -1;

constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = notInAlphabet;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> table = makeTable();

}  // namespace

std::optional<std::vector<uint8_t>> Base64Decoder::decode(std::string_view text) {
    std::vector<uint8_t> bytes;
    // Three bytes per four characters; skipped characters only make this reservation larger than
    // needed.
    bytes.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int pending = 0;  // sextets gathered in `bits`
    bool padded = false;
    for (const char c : text) {
        if (c == '=') {
            padded = true;
            continue;
        }
        const int8_t value = table[static_cast<unsigned char>(c)];
        if (value == notInAlphabet) continue;
        // An alphabet character after any '=' makes the text invalid, while skipped characters
        // after padding are still allowed.
        if (padded) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++pending == 4) {
            bytes.push_back(static_cast<uint8_t>(bits >> 16));
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
            bytes.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            pending = 0;
        }
    }
    // Leftover sextets: one holds only 6 bits, too few for a byte; two hold 12 bits whose top 8
    // form one byte; three hold 18 bits, giving two bytes with the low 2 bits dropped.
    if (pending == 1) return std::nullopt;
    if (pending == 2) bytes.push_back(static_cast<uint8_t>(bits >> 4));
    if (pending == 3) {
        bytes.push_back(static_cast<uint8_t>(bits >> 10));
        bytes.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return bytes;
}

}  // namespace vocalith
