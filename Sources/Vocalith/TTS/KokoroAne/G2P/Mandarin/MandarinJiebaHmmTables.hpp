#pragma once

#include "Base/Error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

// The four states of a character within a word.
enum class JiebaHmmState : uint8_t { begin = 0, middle = 1, end = 2, single = 3 };

// The log-probability tables of the word-segmentation model, each vector indexed by state.
// Files, little-endian 32-bit floats widened to doubles:
//   "jieba_hmm_start.bin": 16 bytes, the four start values;
//   "jieba_hmm_trans.bin": 64 bytes, trans[from][to] row by row;
//   "jieba_hmm_emit.bin":  20-byte rows of a u32 code point and its four emissions.
class MandarinJiebaHmmTables {
public:
    using Vector = std::array<double, 4>;
    using Emissions = std::unordered_map<uint32_t, Vector>;

    // The emission of a character without an entry, in every state: finite, so that sums of it
    // stay finite and a run of unknown characters is still ranked by the start and transitions.
    static constexpr double unknownCharLogProb = -3.14e38;

    class LoadError : public Error {
    public:
        enum class Case { truncated, wrongSize };
        // "Jieba HMM table " + label + " is truncated"
        static LoadError truncated(std::string label);
        // "Jieba HMM table " + label + " has size " + actual + " bytes, expected " + expected
        static LoadError wrongSize(std::string label, int64_t expected, int64_t actual);

        Case errorCase() const noexcept { return case_; }
        const std::string& label() const noexcept { return label_; }
        std::string plainText() const override;

    private:
        LoadError(Case errorCase, std::string description, std::string label, int64_t expected, int64_t actual);
        Case case_;
        std::string label_;
        int64_t expected_;
        int64_t actual_;
    };

    // The three file images as they are.
    struct Images {
        std::string start;
        std::string trans;
        std::string emit;
    };

    MandarinJiebaHmmTables(Vector start, std::array<Vector, 4> trans, Emissions emit)
        : start_(start), trans_(trans), emit_(std::move(emit)) {}
    // Parses the three file images; LoadError on the first fault, no partial tables.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);

    // Reads the three files from the folder, all before parsing; file-system errors pass through.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);
    // The file images of these tables (values narrowed to floats, emissions by ascending code point).
    Images encoded() const;

    const Vector& start() const noexcept { return start_; }
    const std::array<Vector, 4>& trans() const noexcept { return trans_; }
    const Emissions& emit() const noexcept { return emit_; }

private:
    Vector start_;
    std::array<Vector, 4> trans_;
    Emissions emit_;
};

}  // namespace vocalith
