// The Mandarin front end with dictionaries of realistic size (every character of the main CJK
// block with its readings, 200,000 phrases, an emission row per character) and a g2pW classifier
// of BERT-base size (12 layers, width 768, 12 heads, feed-forward 3072, 512 tokens, 21,128 ids,
// 900 reading labels; random fp16 weights, every layer reading the same weights), all written
// into the build folder on first run (reused later, never committed). Prints the load times;
// for a 100-character sentence with three polyphones, the text path (numbers, segmentation,
// erhua, sandhi, encoding: the pipeline without the model) as a fraction of the model's three
// predictions (target at most 0.02); and one prediction's GFLOPS as a fraction of oneDNN's raw
// matmul on the model's largest product (512×768 by 768×3072) in the same run (target at least
// 0.5 at 8 threads). Runs itself at 1 and at 8 threads unless VOCALITH_THREADS is set.
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/MandarinTestFiles.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinSegmenter.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include "RawKernels.hpp"
#include "StackWriter.hpp"
#include "ThreadCountMain.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace Constants = vocalith::KokoroAneConstants;
using namespace vocalith;
using testsupport::MandarinTestFiles;
using testsupport::ToyProgram;
using testsupport::fp32;
using testsupport::int32;
using Clock = std::chrono::steady_clock;

// Shapes of the classifier; tokens is also the fixed length of every input sequence, so each
// prediction does the full 512-token work however short the sentence.
constexpr int64_t tokens = 512, width = 768, heads = 12, feedForward = 3072, layers = 12, vocabularySize = 21128, labelCount = 900;
constexpr char32_t firstCharacter = 0x4E00;
// 0x9FFF − 0x4E00 + 1 gives 20,992 single characters, each with a dictionary row and an emission
// row.
constexpr size_t characterCount = 0x9FFF - 0x4E00 + 1, phraseCount = 200000;

// Reads the running binary's path from /proc, so the data sits beside the executable and each
// build folder keeps its own copy.
fs::path dataFolder() { return fs::read_symlink("/proc/self/exe").parent_path() / "bench-data" / "mandarin"; }

std::string utf8(char32_t c) {
    std::string out;
    VocabularyText::appendUtf8(out, c);
    return out;
}

// Every tenth character is a polyphone of the dictionary, and so are the sentence's three chosen
// ones; the sentence avoids the others.
bool isPolyphone(size_t index) {
    // Indices 7, 17, 27, … get a second reading, plus the three characters the sentence uses as
    // its targets.
    const char32_t c = firstCharacter + static_cast<char32_t>(index);
    return index % 10 == 7 || c == U'行' || c == U'了' || c == U'长';
}

// Draws from the caller's generator, so the files' contents depend on the order of calls in
// writeDictionaries.
std::string toned(std::mt19937& random) {
    static const std::vector<std::string> syllables = {"zhōng", "guó", "rén", "mín", "xīn", "wén", "dà", "xiǎo", "hǎo", "shì", "bù", "yī",
                                                       "tiān", "dì", "shān", "shuǐ", "huǒ", "mù", "jīn", "tǔ", "lǜ", "nǚ", "ér", "le"};
    return syllables[random() % syllables.size()];
}

// Binary mode writes the bytes without newline translation and truncates any older file.
void writeFile(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

void writeDictionaries(const fs::path& folder) {
    // A fixed seed makes every rewrite produce the same dictionaries.
    std::mt19937 random(11);
    MandarinTestFiles::Records singles, phrases;
    for (size_t i = 0; i < characterCount; ++i) {
        MandarinTestFiles::Readings readings = {toned(random)};
        // The second reading is drawn independently, so it can equal the first.
        if (isPolyphone(i)) readings.push_back(toned(random));
        singles.emplace_back(utf8(firstCharacter + static_cast<char32_t>(i)), std::move(readings));
    }
    for (size_t i = 0; i < phraseCount; ++i) {
        std::string phrase;
        MandarinTestFiles::Readings readings;
        // length = 2 + random() % 3, so each phrase has 2, 3 or 4 characters.
        for (size_t c = 0, length = 2 + random() % 3; c < length; ++c) {
            // Phrase characters come only from the first 3,500 code points of the range, the same
            // span the sentence draws from.
            phrase += utf8(firstCharacter + static_cast<char32_t>(random() % 3500));
            readings.push_back(toned(random));
        }
        phrases.emplace_back(std::move(phrase), std::move(readings));
    }
    writeFile(folder / Constants::g2pPinyinSingleFile, MandarinTestFiles::singlesImage(singles));
    writeFile(folder / Constants::g2pPinyinPhrasesFile, MandarinTestFiles::phrasesImage(phrases));
    // Each log-probability is uniform in [−14, −0.5).
    std::uniform_real_distribution<double> logProbability(-14.0, -0.5);
    // One row of four log-probabilities, reused for the start row, the four transition rows and
    // every emission row.
    const auto vector = [&] { return MandarinJiebaHmmTables::Vector{logProbability(random), logProbability(random), logProbability(random), logProbability(random)}; };
    MandarinJiebaHmmTables::Emissions emit;
    for (size_t i = 0; i < characterCount; ++i) emit[static_cast<uint32_t>(firstCharacter + i)] = vector();
    // The tables are built in memory and encoded into three separate images, each written to its
    // own file.
    const MandarinJiebaHmmTables::Images images = MandarinJiebaHmmTables(vector(), {vector(), vector(), vector(), vector()}, std::move(emit)).encoded();
    writeFile(folder / Constants::jiebaHmmStartFile, images.start);
    writeFile(folder / Constants::jiebaHmmTransFile, images.trans);
    writeFile(folder / Constants::jiebaHmmEmitFile, images.emit);
}

// The three polyphones of the sentence with two readings each, then fillers up to the label count.
std::string catalogue() {
    // Six labels, 0 to 5: two readings for each of the sentence's three polyphones.
    std::string text = "行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n了 ㄌㄜ˙\n了 ㄌㄧㄠˇ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n";
    // Labels 6 to 899 give 894 fillers; each has its own code point and a reading suffixed with
    // its number, so no two lines are alike and the catalogue reaches labelCount.
    for (int64_t label = 6; label < labelCount; ++label) text += utf8(0x3400 + static_cast<char32_t>(label)) + " ㄅㄚ" + std::to_string(label) + "\n";
    return text;
}

// Builds the classifier graph: token ids and type ids pick rows of fp16 tables, the position table
// is added in full, the sum goes through the shared encoder stack, and the row at target_position
// is projected to 900 logits.
void writeClassifier(const fs::path& bundle) {
    ToyProgram p;
    benchsupport::StackWriter s(p);
    // Each of the three sequence inputs is a 1×512 int32 tensor.
    for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) p.input(name, int32({1, tokens}));
    p.input("target_position", int32({1}));
    // Flattens the ids to 512, gathers rows of a rows×768 fp16 table and casts them to fp32; the
    // name prefixes every op, so the word and type lookups don't collide.
    const auto embedded = [&](const std::string& name, const std::string& ids, int64_t rows) {
        const std::string flat = p.op(int32({tokens}), name + "_ids", "reshape", {{"x", ids}, {"shape", p.ints({tokens})}});
        const std::string gathered = p.op({"fp16", {tokens, width}}, name + "_rows", "gather", {{"x", s.matrix(name, rows, width)}, {"indices", flat}, {"axis", p.integer(0)}});
        return p.op(fp32({tokens, width}), name + "_f", "cast", {{"x", gathered}, {"dtype", p.text("fp32")}});
    };
    // The position table has exactly 512 rows, so it is added whole instead of gathered.
    const std::string positions = p.op(fp32({tokens, width}), "positions", "cast", {{"x", s.matrix("position", tokens, width)}, {"dtype", p.text("fp32")}});
    const std::string words = p.op(fp32({tokens, width}), "words", "add", {{"x", embedded("word", "input_ids", vocabularySize)}, {"y", positions}});
    // The type table has two rows, one per token type id.
    const std::string sum = p.op(fp32({tokens, width}), "sum", "add", {{"x", words}, {"y", embedded("type", "token_type_ids", 2)}});
    // The encoder stack takes a batch dimension, hence 1×512×768.
    const std::string x = p.op(fp32({1, tokens, width}), "x", "reshape", {{"x", sum}, {"shape", p.ints({1, tokens, width})}});
    const std::string hidden = s.encoderStack(x, layers, tokens, width, heads, feedForward);
    // Gathering along axis 1 with the one-element target_position keeps only that token's row,
    // 1×1×768.
    const std::string row = p.op(fp32({1, 1, width}), "target_row", "gather", {{"x", hidden}, {"indices", "target_position"}, {"axis", p.integer(1)}});
    const std::string flat = p.op(fp32({1, width}), "target_flat", "reshape", {{"x", row}, {"shape", p.ints({1, width})}});
    p.op(fp32({1, labelCount}), "logits", "linear", {{"x", flat}, {"weight", s.matrix("classifier", labelCount, width)}});
    // Only the logits are outputs of the bundle.
    p.write(bundle, {"logits"});
}

void writeClassifierFolder(const fs::path& folder) {
    // Ids 0 to 3 are the special tokens; id n ≥ 4 maps to code point firstCharacter + n − 4, so id
    // 4 is the range's first character.
    std::string vocabulary = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
    for (int64_t id = 4; id < vocabularySize; ++id) vocabulary += utf8(firstCharacter + static_cast<char32_t>(id - 4)) + "\n";
    writeFile(folder / Constants::g2pwVocabFile, vocabulary);
    writeFile(folder / Constants::g2pwPolyphonicCharsFile, catalogue());
    writeClassifier(folder / Constants::g2pwModelBundle);
}

void writeOnce() {
    // The marker is written last, so a run stopped partway leaves none and the next run writes
    // every file again.
    const fs::path done = dataFolder() / "complete";
    if (fs::exists(done)) return;
    fs::create_directories(dataFolder());
    writeDictionaries(dataFolder());
    writeClassifierFolder(dataFolder());
    writeFile(done, "");
}

// 95 characters that are no polyphones, the three that are, and two punctuation marks: 100.
std::string sentence() {
    // A fixed seed gives the same sentence on every run.
    std::mt19937 random(5);
    std::string text;
    for (int i = 0; i < 95; ++i) {
        // Draws only from the first 3,500 characters; the loop below steps past indices that
        // isPolyphone marks.
        size_t index = random() % 3500;
        while (isPolyphone(index)) ++index;
        text += utf8(firstCharacter + static_cast<char32_t>(index));
        // The targets follow the 31st, 61st and 91st drawn characters; the 61st also adds a comma,
        // and the final full stop makes 95 + 3 + 2 = 100.
        if (i == 30) text += "行";
        if (i == 60) text += "了，";
        if (i == 90) text += "长";
    }
    return text + "。";
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename Work>
double fastest(int rounds, Work work) {
    // The first round always replaces 1e30, so the result is the fastest round's seconds.
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        work();
        best = std::min(best, seconds(start));
    }
    return best;
}

double predictionFlops() {
    // Counts multiply-adds as two flops: four 512×768 by 768×768 products, two 512×768 by 768×3072
    // products and two 512×512 by 512×768 attention products per layer, about 8.05 GFLOP per
    // layer.
    const double perLayer = 4.0 * 2 * tokens * width * width + 2.0 * 2 * tokens * width * feedForward + 2.0 * 2 * tokens * tokens * width;
    // 12 layers give about 96.6 GFLOP, and the classifier adds 2 × 768 × 900 = 1,382,400; softmax,
    // normalisation and embedding lookups aren't counted.
    return layers * perLayer + 2.0 * width * labelCount;
}

void BM_MandarinG2P(benchmark::State& state) {
    // Writes the files only when the marker is absent; earlier runs' files are reused.
    writeOnce();
    const fs::path folder = dataFolder();
    auto start = Clock::now();
    MandarinPinyinDict dict = MandarinPinyinDict::load(folder / Constants::g2pPinyinSingleFile, folder / Constants::g2pPinyinPhrasesFile);
    const double dictionaryLoad = seconds(start);
    start = Clock::now();
    MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(folder));
    const double hmmLoad = seconds(start);
    start = Clock::now();
    const auto g2pw = std::make_shared<const MandarinG2pwModel>(coreml::MLModel::load(folder / Constants::g2pwModelBundle),
                                                                MandarinBertTokenizer::load(folder / Constants::g2pwVocabFile),
                                                                MandarinPolyphoneCatalog::load(folder / Constants::g2pwPolyphonicCharsFile),
                                                                MandarinBertTokenizer::defaultMaxLength);
    const double modelLoad = seconds(start);
    // The dictionary and HMM are moved in, so from here the dictionary is reached only through
    // textPath.dict().
    const MandarinG2P textPath(std::move(dict), std::move(hmm), nullptr);

    const std::string text = sentence();
    // The characters are normalised in two steps before splitting, and the target positions below
    // index into this same vector.
    const std::vector<std::string> chars = StringUtils::characters(MandarinG2P::normalizeText(MandarinNumberNormalizer::normalize(text)));
    std::vector<int> targets;
    // Segmenting yields the polyphone targets; their charPos values are what disambiguate expects.
    for (const auto& target : MandarinSegmenter::segment(chars, textPath.dict(), nullptr, MandarinCustomLexicon::empty()).targets) {
        targets.push_back(static_cast<int>(target.charPos));
    }
    double model = 1e30;
    for (auto _ : state) {
        // Each iteration times one disambiguate call over all targets; the minimum of the three
        // iterations set at registration is kept.
        model = std::min(model, fastest(1, [&] { benchmark::DoNotOptimize(g2pw->disambiguate(chars, targets)); }));
    }
    // The text path is far cheaper, so it takes the fastest of 50 rounds.
    const double textTime = fastest(50, [&] { benchmark::DoNotOptimize(textPath.phonemize(text)); });
    // The reference matmul is given the same thread budget as the model so the fraction compares
    // like with like.
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = benchsupport::rawMatmulGflops(tokens, width, feedForward);
    // Dividing the model time by the number of targets gives one prediction's time; for example,
    // 0.6 s for three targets is 0.2 s each, and 96.6 GFLOP / 0.2 s ≈ 483 GFLOPS.
    const double gflops = predictionFlops() / (model / static_cast<double>(targets.size())) * 1e-9;
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["characters"] = static_cast<double>(StringUtils::characterCount(text));
    state.counters["polyphones"] = static_cast<double>(targets.size());
    state.counters["dict_load_s"] = dictionaryLoad;
    state.counters["hmm_load_s"] = hmmLoad;
    state.counters["g2pw_load_s"] = modelLoad;
    state.counters["text_path_ms"] = textTime * 1e3;
    state.counters["model_ms"] = model * 1e3;
    state.counters["text_over_model"] = textTime / model;
    state.counters["prediction_GFLOPS"] = gflops;
    state.counters["raw_matmul_GFLOPS"] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
}

}  // namespace

BENCHMARK(BM_MandarinG2P)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs the benchmarks at each thread count, as the file header describes.
int main(int argc, char** argv) { return benchmarkMainAtThreadCounts(argc, argv); }
