/*
 * Parses the polyphone list into four tables that share one numbering. chars_ keeps each character
 * once, in order of first appearance; labels_ holds every distinct reading, sorted;
 * candidatesByChar_ maps a character to the indexes of its readings in labels_; and charIndex_
 * maps it to its place in chars_. load reads the file and checks its UTF-8 before the constructor
 * parses it, and the lookups turn a label index back into bopomofo text or into its tone-digit
 * form.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace vocalith {

MandarinPolyphoneCatalog::LoadError::LoadError(std::string detail)
    : Error("POLYPHONIC_CHARS.txt parse error: " + detail), detail_(std::move(detail)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(std::string detail) { return LoadError(std::move(detail)); }

std::string MandarinPolyphoneCatalog::LoadError::plainText() const { return caseWithString("malformed", detail_); }

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::set<std::string> labelSet;
    std::unordered_map<std::string, std::vector<std::string>> readings;
    for (size_t start = 0; start < text.size();) {
        // Both \r and \n end a line, so a CRLF pair yields an extra empty line, which the
        // blank-line test below skips.
        const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string_view line = StringUtils::trimming(text.substr(start, end - start), StringUtils::isHorizontalSpace);
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const size_t cut = line.find_first_of(" \t");
        if (cut == std::string_view::npos) throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        const std::string character(line.substr(0, cut));
        if (StringUtils::characterCount(character) != 1) throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
        const std::string label(StringUtils::trimming(line.substr(cut), StringUtils::isHorizontalSpace));
        if (label.empty()) throw LoadError::malformed("empty bopomofo for '" + character + "'");
        // A character enters chars_ only on its first line, so repeated lines add readings without
        // listing the character twice.
        if (!readings.contains(character)) chars_.push_back(character);
        labelSet.insert(label);
        readings[character].push_back(label);
    }
    // std::set yields the labels sorted by byte and without duplicates, and their positions here
    // become the label indexes.
    labels_.assign(labelSet.begin(), labelSet.end());
    for (size_t i = 0; i < chars_.size(); ++i) {
        std::vector<int>& indexes = candidatesByChar_[chars_[i]];
        for (const std::string& label : readings[chars_[i]]) {
            // lower_bound lands on the label's exact position because every label was inserted
            // into the set. A reading listed twice for one character keeps only its first index.
            const auto index = static_cast<int>(std::lower_bound(labels_.begin(), labels_.end(), label) - labels_.begin());
            if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) indexes.push_back(index);
        }
        charIndex_[chars_[i]] = static_cast<int>(i);
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    const std::string text = FileContents::read(fileURL);
    // Invalid UTF-8 throws before any parsing, with the path as the message.
    if (!StringUtils::isValidUtf8(text)) throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), fileURL.string());
    return MandarinPolyphoneCatalog(text);
}

const std::vector<int>* MandarinPolyphoneCatalog::candidates(const std::string& character) const {
    const auto found = candidatesByChar_.find(character);
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int label) const {
    // Indexes outside labels_, negative ones included, give no value instead of reading past the
    // vector.
    if (label < 0 || static_cast<size_t>(label) >= labels_.size()) return std::nullopt;
    return labels_[static_cast<size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int label) const {
    const std::optional<std::string> text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return std::string(label);
    const std::string_view last = StringUtils::lastCharacter(label);
    const std::string_view rest = label.substr(0, label.size() - last.size());
    // Only the last character is compared. A label ending in ˇ becomes the rest plus '3', one
    // ending in any other character gets '1' appended, and an empty label comes back empty.
    static constexpr std::pair<std::string_view, char> marks[] = {{"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
    for (const auto& [mark, digit] : marks) {
        if (last == mark) return std::string(rest) + digit;
    }
    return std::string(label) + '1';
}

}  // namespace vocalith
