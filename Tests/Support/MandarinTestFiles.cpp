/*
 * Produces the Mandarin front end's test data: pinyin records kept in memory and serialised into
 * binary images, jieba HMM tables drawn from a seeded generator and written through their own
 * encoder, and the g2pW vocabulary and catalogue as text. writeG2pFolder is the call that puts the
 * dictionary and HMM files on disk; the g2pW text files are written by MandarinTestBundles.
 */
#include "Support/MandarinTestFiles.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include <fstream>
#include <random>

namespace testsupport {

namespace fs = std::filesystem;
namespace Constants = vocalith::KokoroAneConstants;

namespace {

// Readings are stored as one count byte, then, for each reading, a length byte and its UTF-8
// bytes, so counts and lengths must stay below 256; "yī" is stored as 3 followed by its three
// bytes.
void appendReadings(std::string& out, const MandarinTestFiles::Readings& readings) {
    out.push_back(static_cast<char>(readings.size()));
    for (const std::string& reading : readings) out.append(1, static_cast<char>(reading.size())).append(reading);
}

}  // namespace

// Binary mode keeps the catalogue's "\r\n" and lone "\r" line ends exactly as written.
void MandarinTestFiles::writeFile(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Built once on the first call and returned by reference; the first reading of each entry is its
// default.
const MandarinTestFiles::Records& MandarinTestFiles::singles() {
    static const Records records = {
        {"你", {"nǐ"}},   {"好", {"hǎo"}},  {"我", {"wǒ"}},   {"很", {"hěn"}},  {"也", {"yě"}},    {"一", {"yī", "yí", "yì"}},
        {"不", {"bù", "bú"}}, {"天", {"tiān"}}, {"是", {"shì"}}, {"行", {"xíng", "háng"}}, {"花", {"huā"}}, {"儿", {"ér"}},
        {"二", {"èr"}},   {"十", {"shí"}},  {"千", {"qiān"}}, {"星", {"xīng"}}, {"期", {"qī"}},   {"女", {"nǚ"}},
        {"耳", {"ěr"}},   {"木", {"mù"}},   {"然", {"rán"}},  {"而", {"ér"}},   {"了", {"le", "liǎo"}}, {"重", {"zhòng", "chóng"}},
        {"庆", {"qìng"}}, {"市", {"shì"}},  {"年", {"nián"}}, {"零", {"líng"}}, {"五", {"wǔ"}},   {"三", {"sān"}},
        {"月", {"yuè"}},  {"日", {"rì"}},   {"点", {"diǎn"}}, {"分", {"fēn"}},  {"元", {"yuán"}}, {"百", {"bǎi"}},
        {"之", {"zhī"}},  {"美", {"měi"}},  {"去", {"qù"}},   {"银", {"yín"}},  {"中", {"zhōng", "zhòng"}}, {"国", {"guó"}},
        {"四", {"sì"}},   {"万", {"wàn"}},  {"六", {"liù"}},  {"兒", {"ér"}},
        // A reading stored decomposed (u, diaeresis, grave accent): lǜ.
        {"绿", {"lu\u0308\u0300"}},
    };
    return records;
}

const MandarinTestFiles::Records& MandarinTestFiles::phrases() {
    static const Records records = {
        {"银行", {"yín", "háng"}}, {"中国", {"zhōng", "guó"}}, {"女儿", {"nǚ", "ér"}},      {"木耳", {"mù", "ěr"}},
        {"然而", {"rán", "ér"}},   {"星期", {"xīng", "qī"}},   {"百分之", {"bǎi", "fēn", "zhī"}},
    };
    return records;
}

// Each single starts with the code point of its key's first scalar in four bytes, lowest first, so
// 0x4F60 becomes 60 4F 00 00.
std::string MandarinTestFiles::singlesImage(const Records& records) {
    std::string out;
    for (const auto& [character, readings] : records) {
        const uint32_t codePoint = vocalith::VocabularyText::scalars(character).front();
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((codePoint >> shift) & 0xFF));
        appendReadings(out, readings);
    }
    return out;
}

std::string MandarinTestFiles::phrasesImage(const Records& records) {
    std::string out;
    for (const auto& [phrase, readings] : records) {
        // Each phrase key carries its UTF-8 byte length in two bytes, lowest first; 银行 is 6 bytes
        // and is written 06 00.
        out.push_back(static_cast<char>(phrase.size() & 0xFF));
        out.push_back(static_cast<char>(phrase.size() >> 8));
        out += phrase;
        appendReadings(out, readings);
    }
    return out;
}

// A fixed seed gives the same tables on every call. Each vector holds four log probabilities in
// [−12, −0.1), and only the seven listed characters get emissions, keyed by code point.
vocalith::MandarinJiebaHmmTables MandarinTestFiles::hmmTables(uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> logProbability(-12.0, -0.1);
    const auto vector = [&] {
        return vocalith::MandarinJiebaHmmTables::Vector{logProbability(random), logProbability(random), logProbability(random), logProbability(random)};
    };
    const vocalith::MandarinJiebaHmmTables::Vector start = vector();
    // A braced list evaluates left to right, so the start vector is drawn first and the transition
    // rows follow in order.
    const std::array<vocalith::MandarinJiebaHmmTables::Vector, 4> trans = {vector(), vector(), vector(), vector()};
    vocalith::MandarinJiebaHmmTables::Emissions emit;
    for (const char* character : {"你", "好", "去", "银", "行", "天", "一"}) emit[vocalith::VocabularyText::scalars(character).front()] = vector();
    return {start, trans, std::move(emit)};
}

void MandarinTestFiles::writeG2pFolder(const fs::path& folder) {
    fs::create_directories(folder);
    writeFile(folder / Constants::g2pPinyinSingleFile, singlesImage(singles()));
    writeFile(folder / Constants::g2pPinyinPhrasesFile, phrasesImage(phrases()));
    const vocalith::MandarinJiebaHmmTables::Images images = hmmTables().encoded();
    writeFile(folder / Constants::jiebaHmmStartFile, images.start);
    writeFile(folder / Constants::jiebaHmmTransFile, images.trans);
    writeFile(folder / Constants::jiebaHmmEmitFile, images.emit);
}

std::string MandarinTestFiles::vocabularyText() { return "[PAD]\n[UNK]\n[CLS]\n[SEP]\n一\n行\n了\n银\n我\n不\n天\n去\n"; }

std::string MandarinTestFiles::catalogueText() {
    // The lines mix spaces, a tab, a double space, "\r\n", a lone "\r", a blank line and a comment
    // line; read as the header describes, they give seven readings.
    return "# polyphones of the tests\n行 ㄒㄧㄥˊ\n行\tㄏㄤˊ\r\n一 ㄧ\n一  ㄧˊ\n\n一 ㄧˋ\n了 ㄌㄜ˙\r了 ㄌㄧㄠˇ\n";
}

}  // namespace testsupport
