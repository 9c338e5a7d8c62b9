#pragma once

#include "Base/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The polyphonic characters and their possible readings, from "POLYPHONIC_CHARS.txt" (a
// character, tabs or spaces, a bopomofo label with its tone mark last; one reading a line). The
// sorted labels are the classes of the g2pW model's output, in order.
class MandarinPolyphoneCatalog {
public:
    // "POLYPHONIC_CHARS.txt parse error: " + detail
    class LoadError : public Error {
    public:
        static LoadError malformed(std::string detail);
        const std::string& detail() const noexcept { return detail_; }
        std::string plainText() const override;

    private:
        explicit LoadError(std::string detail);
        std::string detail_;
    };

    // LoadError on the first malformed line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // The file's text parsed; file-system and decoding errors pass through.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    // The character's label indexes in file order; none when it is not in the catalogue.
    const std::vector<int>* candidates(const std::string& character) const;
    std::optional<std::string> bopomofo(int label) const;
    std::optional<std::string> bopomofoDigitForm(int label) const;
    // The tone mark at the end of a label as a digit (ˊ 2, ˇ 3, ˋ 4, ˙ 5); no mark appends 1.
    static std::string toneDigitForm(std::string_view label);

    const std::vector<std::string>& chars() const noexcept { return chars_; }
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const std::unordered_map<std::string, std::vector<int>>& candidatesByChar() const noexcept { return candidatesByChar_; }
    const std::unordered_map<std::string, int>& charIndex() const noexcept { return charIndex_; }

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<int>> candidatesByChar_;
    std::unordered_map<std::string, int> charIndex_;
};

}  // namespace vocalith
