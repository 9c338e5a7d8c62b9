#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The Mandarin front end's data files, written by the tests: a small pinyin dictionary, jieba
// tables, and a g2pW vocabulary and catalogue.
class MandarinTestFiles {
public:
    using Readings = std::vector<std::string>;
    using Records = std::vector<std::pair<std::string, Readings>>;

    // The test dictionary's single characters (the first reading the default; 一, 不, 行, 了 and 重
    // are polyphones) and phrases (银行, 中国, 女儿, 木耳, 然而, 星期, 百分之).
    static const Records& singles();
    static const Records& phrases();
    // File images of records, in order (a single's key is its character's code point).
    static std::string singlesImage(const Records& records);
    static std::string phrasesImage(const Records& records);

    // Tables with emissions for a few characters, drawn from `seed`.
    static vocalith::MandarinJiebaHmmTables hmmTables(uint32_t seed = 1);

    // "pinyin_single.bin", "pinyin_phrases.bin" and the three jieba tables (written through
    // `encoded()`) into `folder`.
    static void writeG2pFolder(const std::filesystem::path& folder);

    // "vocab.txt": [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then 一 4, 行 5, 了 6, 银 7, 我 8, 不 9,
    // 天 10, 去 11.
    static std::string vocabularyText();
    // "POLYPHONIC_CHARS.txt": 行 ㄒㄧㄥˊ/ㄏㄤˊ, 一 ㄧ/ㄧˊ/ㄧˋ, 了 ㄌㄜ˙/ㄌㄧㄠˇ; sorted labels
    // ㄌㄜ˙ 0, ㄌㄧㄠˇ 1, ㄏㄤˊ 2, ㄒㄧㄥˊ 3, ㄧ 4, ㄧˊ 5, ㄧˋ 6.
    static std::string catalogueText();

    static void writeFile(const std::filesystem::path& file, const std::string& bytes);
};

}  // namespace testsupport
