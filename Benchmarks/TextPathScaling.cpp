// How the text paths that once took time in the square of their input scale now: SSML with many
// phoneme tags, a Mandarin digit run, the Mandarin cut with one long lexicon word and one long
// phrase, the Supertonic3 chunking of one unbroken word, and the PocketTTS chunking of one
// unbroken word. Prints, for each, the time for an input of 10 KB and of 1 MB of the same shape
// and their ratio: about 100 for a path of linear time, 10,000 for one of square time.
#include "Support/MandarinTestFiles.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextChunker.hpp"
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "BenchmarkMain.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vocalith;
using testsupport::MandarinTestFiles;

constexpr size_t small = 10 * 1024, large = 1024 * 1024;

// `piece` repeated to at least `bytes` bytes.
std::string filled(std::string_view piece, size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

// The fastest of a few runs, in milliseconds: the machine's other work only ever adds time.
double fastestMilliseconds(const std::function<void()>& run, int runs) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

struct Path {
    const char* name;
    std::function<void(size_t bytes)> run;
};

const MandarinG2P& mandarinWithLongEntries() {
    static const MandarinG2P g2p = [] {
        MandarinTestFiles::Records phrases = MandarinTestFiles::phrases();
        phrases.push_back({filled("行", 250 * 3), MandarinTestFiles::Readings(250, "háng")});
        return MandarinG2P(MandarinPinyinDict(MandarinPinyinDict::parsePhrases(MandarinTestFiles::phrasesImage(phrases)),
                                              MandarinPinyinDict::parseSingles(MandarinTestFiles::singlesImage(MandarinTestFiles::singles()))),
                           MandarinCustomLexicon::parse(filled("好", 1000 * 3) + " hao3\n"));
    }();
    return g2p;
}

const SentencePieceTokenizer& pocketTokenizer() {
    static const SentencePieceTokenizer tokenizer(testsupport::PocketTtsTestBundles::tokenizerModel());
    return tokenizer;
}

const std::vector<Path>& paths() {
    static const std::vector<Path> all = {
        {"SSML, phoneme tags", [](size_t bytes) { SSMLProcessor::process(filled("w <phoneme ph='p'>x</phoneme> ", bytes)); }},
        {"Mandarin numbers, one digit run", [](size_t bytes) { MandarinNumberNormalizer::normalize(filled("7", bytes) + "%"); }},
        {"Mandarin cut, long lexicon word and phrase", [](size_t bytes) { mandarinWithLongEntries().phonemize(filled("你", bytes)); }},
        {"Supertonic3 chunking, one word", [](size_t bytes) { Supertonic3Manager::chunks(filled("x", bytes), "en"); }},
        {"PocketTTS chunking, one word",
         [](size_t bytes) {
             PocketTtsSynthesizer::chunkTextWithMetadata(filled("x", bytes), pocketTokenizer(), 50, PocketTtsLanguage::english);
         }},
    };
    return all;
}

}  // namespace

int main(int, char** argv) {
    benchsupport::runAsEngine(argv);
    for (const Path& path : paths()) {
        const double smallTime = fastestMilliseconds([&] { path.run(small); }, 20);
        const double largeTime = fastestMilliseconds([&] { path.run(large); }, 3);
        std::printf("%-45s 10 KB %9.3f ms   1 MB %10.1f ms   ratio %6.0f\n", path.name, smallTime, largeTime, largeTime / smallTime);
        std::fflush(stdout);
    }
    return 0;
}
