#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Cuts a run of Chinese characters into words with the Viterbi path of the four-state model.
// Immutable; usable from any number of threads.
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    // The words in text order; they concatenate to the text.
    std::vector<std::string> segment(std::string_view text) const;
    // The same cut of text already split into user-perceived characters, as each word's length
    // in characters.
    std::vector<size_t> wordLengths(const std::vector<std::string>& characters) const;

    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

private:
    const MandarinJiebaHmmTables::Vector& emission(const std::string& character) const;

    MandarinJiebaHmmTables tables_;
};

}  // namespace vocalith
