// Writes the seed corpus of every fuzz target from what the tests already make: the test model
// bundles and packages of our own writer, their vocabularies and tokenizer, the test hub's
// listings, WAV files of the audio helpers and their FFmpeg transcodes. Usage:
//   fuzz_seed_writer <Tests/Fuzz folder>
// Each <target>/corpus/ is written anew; the saved regression inputs beside it are left alone.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Support/CohereTestBundles.hpp"
#include "Support/CtcTestBundles.hpp"
#include "Support/DiarizerTestBundles.hpp"
#include "Support/MandarinTestFiles.hpp"
#include "Support/NemotronTestBundles.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"
#include "Support/TestHub.hpp"
#include "Support/VadTestBundles.hpp"

#include "MLBundleWriter/MilProtoWriter.hpp"
#include "MLBundleWriter/ProgramSignature.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/Diarizer/Clustering/Speaker.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"
#include "Vocalith/Shared/FileContents.hpp"

#include <httplib.h>

#include <functional>
#include <iostream>

namespace fs = std::filesystem;
using vocalith::Json;

namespace {

// A seed larger than this is left out: the corpora stay a few kilobytes a file, and each run of
// a target stays quick.
constexpr size_t maxSeedBytes = 24 * 1024;

// Collects the seeds of all targets under root_/<target>/corpus. Each target's folder is wiped the
// first time that target gets a seed in this run, so seeds left from earlier runs go away while
// later adds to the same target pile up beside each other.
class Corpora {
public:
    explicit Corpora(fs::path root) : root_(std::move(root)) {}

    void add(const std::string& target, const std::string& name, const std::string& bytes) {
        // This check comes before the wipe, so a seed that is too large neither writes a file nor
        // clears the folder.
        if (bytes.size() > maxSeedBytes) return;
        const fs::path folder = root_ / target / "corpus";
        // set::insert reports true only for a target not yet seen. With two "AudioFile" adds, the
        // first clears and recreates the folder and the second only writes its file.
        if (cleared_.insert(target).second) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        fuzzsupport::writeFile(folder / name, bytes);
    }

private:
    fs::path root_;
    // Targets whose corpus folder has already been wiped during this run.
    std::set<std::string> cleared_;
};

// A missing file reads as an empty string, so a joined seed still gets that part, empty, and the
// later parts keep their positions.
std::string read(const fs::path& file) {
    return fs::exists(file) ? vocalith::FileContents::read(file) : std::string();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string bytes;
    // The separator goes only between parts, so {"a", "b", "c"} becomes "a", separator, "b",
    // separator, "c". An empty part still gets its separator.
    for (size_t i = 0; i < parts.size(); ++i) bytes += (i ? std::string(fuzzsupport::partSeparator) : "") + parts[i];
    return bytes;
}

// A compiled bundle: its program text, the program's protocol-buffer form and the joined files
// the bundle loader reads.
void addBundle(Corpora& corpora, const std::string& name, const fs::path& bundle) {
    // One read of the program text feeds all three targets below.
    const std::string program = read(bundle / "model.mil");
    corpora.add("MilParser", name, program);
    // The protocol-buffer seed is made by parsing this same text with the writer's signature
    // parser and writing it back out, so both program targets start from the same program.
    corpora.add("MilProgramMessage", name,
                mlbundle::MilProtoWriter::write(mlbundle::ProgramSignature::parseProgram(program)));
    // The part order matches the list that the BundleLoader target passes to writeParts: program,
    // weights, binary description, metadata.
    corpora.add("BundleLoader", name,
                joined({program, read(bundle / "weights/weight.bin"), read(bundle / "coremldata.bin"),
                        read(bundle / "metadata.json")}));
}

void addPackage(Corpora& corpora, const std::string& name, const fs::path& package) {
    const fs::path model = package / "Data/com.apple.CoreML";
    // The part order matches the ModelPackage target: manifest, specification, weights.
    corpora.add("ModelPackage", name,
                joined({read(package / "Manifest.json"), read(model / "model.mlmodel"), read(model / "weights/weight.bin")}));
}

// Every small test model as a compiled bundle, and as a package where its writer makes one.
void addModels(Corpora& corpora, const fs::path& scratch, const fs::path& fixtures) {
    // This bundle comes ready-made from the fixtures folder. The next one is written into scratch
    // first.
    addBundle(corpora, "add_model", fixtures / "coreml/add_model.mlmodelc");
    testsupport::CtcTestBundles::writeMelSpectrogram(scratch / "ctc-melspectrogram.mlmodelc");
    addBundle(corpora, "ctc-melspectrogram", scratch / "ctc-melspectrogram.mlmodelc");
    // The lambdas bring writers with different signatures, such as the encoder's extra true
    // argument, to one function type.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> models{
        {"vad", [](const fs::path& path) { testsupport::VadTestBundles::write(path); }},
        {"nemotron-preprocessor", [](const fs::path& path) { testsupport::NemotronTestBundles::writePreprocessor(path); }},
        {"nemotron-encoder", [](const fs::path& path) { testsupport::NemotronTestBundles::writeEncoder(path, true); }},
        {"nemotron-decoder", [](const fs::path& path) { testsupport::NemotronTestBundles::writeDecoder(path); }},
        {"diarizer-segmentation", testsupport::DiarizerTestBundles::writeSegmentation},
        {"diarizer-embedding", testsupport::DiarizerTestBundles::writeEmbedding},
    };
    for (const auto& [name, write] : models) {
        // The same writer is called again with a .mlpackage path. Any file it does not produce
        // there reads as empty in addPackage.
        write(scratch / (name + ".mlmodelc"));
        addBundle(corpora, name, scratch / (name + ".mlmodelc"));
        write(scratch / (name + ".mlpackage"));
        addPackage(corpora, name, scratch / (name + ".mlpackage"));
    }
}

// The test hub's listings of a repository folder holding a few of those bundles.
void addListings(Corpora& corpora, const fs::path& scratch) {
    const fs::path repository = scratch / "repository";
    // These paths are the two the HubListing target's filter names, so the seeded listings reach
    // both entersDirectory and keepsFile.
    testsupport::VadTestBundles::write(repository / "sub/Encoder.mlmodelc");
    testsupport::CtcTestBundles::writeVocabulary(repository / "sub/vocab.json");
    vocalith::testing::TestHub hub;
    hub.serveFolder("org/repo", repository);
    httplib::Client client("127.0.0.1", hub.port());
    // Three listings: the repository root, "sub" and the bundle folder inside it.
    for (const std::string folder : {"", "sub", "sub/Encoder.mlmodelc"}) {
        const auto answer = client.Get(vocalith::testing::TestHub::listingPath("org/repo", folder));
        // The exception is not caught in main, so the run stops at this point.
        if (!answer || answer->status != 200) throw std::runtime_error("the test hub did not list " + folder);
        // An empty folder gets the name "root". Otherwise the last component is used, so
        // "sub/Encoder.mlmodelc" gives "Encoder.mlmodelc".
        corpora.add("HubListing", folder.empty() ? "root" : fs::path(folder).filename().string(), answer->body);
    }
}

void addAudio(Corpora& corpora, const fs::path& scratch) {
    const auto tone = testsupport::sineWave(440, 16000, 400);
    const auto bytes = vocalith::AudioWAV::data(tone, 16000, false);
    // The byte buffer is copied into a std::string through its iterator range.
    corpora.add("AudioFile", "pcm16.wav", {bytes.begin(), bytes.end()});
    const fs::path wav = scratch / "stereo.wav";
    // This float stereo 44.1 kHz file is seeded itself and is also the source of every transcode
    // below.
    testsupport::writeFloatWav(wav, testsupport::sineWave(1000, 44100, 600), 44100, 2);
    corpora.add("AudioFile", "float-stereo.wav", read(wav));
    // Each pair holds an output name and the option string handed to the transcode helper. The
    // FLAC entry passes no options.
    const std::vector<std::pair<std::string, std::string>> transcodes{
        {"rf64.wav", "-rf64 always"}, {"audio.flac", ""}, {"audio.ogg", "-c:a libopus -b:a 16k"},
        {"audio.mp3", "-b:a 32k"},    {"audio.m4a", "-c:a aac -b:a 32k"}};
    for (const auto& [name, options] : transcodes) {
        testsupport::transcode(wav, scratch / name, options);
        corpora.add("AudioFile", name, read(scratch / name));
    }
}

void addVocabularies(Corpora& corpora, const fs::path& scratch) {
    for (const auto version : {vocalith::AsrModelVersion::v2, vocalith::AsrModelVersion::v3}) {
        // Each version overwrites the same file, which is read right away, so every seed holds its
        // own version's contents under that version's case name.
        const fs::path file = scratch / "parakeet_vocab.json";
        testsupport::TdtTestBundles::writeVocabulary(file, version);
        corpora.add("TdtVocabulary", vocalith::AsrModelVersion(version).caseName(), read(file));
    }
    testsupport::CtcTestBundles::writeVocabulary(scratch / "vocab.json");
    corpora.add("VocabJson", "ctc", read(scratch / "vocab.json"));
    testsupport::NemotronTestBundles::writeTokenizer(scratch / "nemotron.json");
    corpora.add("VocabJson", "nemotron", read(scratch / "nemotron.json"));
    testsupport::CohereTestBundles::writeVocabulary(scratch / "cohere.json");
    corpora.add("VocabJson", "cohere", read(scratch / "cohere.json"));
    // The tokenizer writer takes a folder, and the result is read back as tokenizer.json inside
    // it.
    testsupport::CtcTestBundles::writeTokenizer(scratch);
    corpora.add("TokenizerJson", "ctc", read(scratch / "tokenizer.json"));
}

// Texts built from the CTC test vocabulary's pieces: an ARPA model of their unigrams and
// bigrams, a custom vocabulary of them in both formats, and the host's serve commands.
void addTexts(Corpora& corpora) {
    const auto& pieces = testsupport::CtcTestBundles::pieces();
    // The header counts are n unigrams and n - 1 bigrams, which are exactly the lines the two
    // loops below add.
    std::string arpa = "\\data\\\nngram 1=" + std::to_string(pieces.size()) + "\nngram 2=" +
                       std::to_string(pieces.size() - 1) + "\n\n\\1-grams:\n";
    // Each line is a log probability, the piece and a backoff of -0.5, separated by tabs.
    // std::to_string prints six decimals, so i = 2 gives "-1.200000".
    for (size_t i = 0; i < pieces.size(); ++i) arpa += "-" + std::to_string(1.0 + 0.1 * i) + "\t" + pieces[i] + "\t-0.5\n";
    arpa += "\n\\2-grams:\n";
    // Every bigram joins neighbouring pieces with the same log probability of -0.3.
    for (size_t i = 1; i < pieces.size(); ++i) arpa += "-0.3\t" + pieces[i - 1] + "\t" + pieces[i] + "\n";
    corpora.add("ArpaLanguageModel", "bigrams.arpa", arpa + "\n\\end\\\n");

    vocalith::CustomVocabularyContext context;
    std::string simple = "# terms of the test vocabulary\n";
    // Pieces are paired as (0,1), (2,3) and so on. An odd last piece is left out.
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        // Each JSON term is the joined pair with weight 10 and the first piece as its alias. The
        // simple form below lists both pieces.
        context.terms.emplace_back(pieces[i] + pieces[i + 1], 10.0f, std::vector<std::string>{pieces[i]});
        simple += pieces[i] + pieces[i + 1] + ": " + pieces[i] + ", " + pieces[i + 1] + "\n";
    }
    // Alpha is whatever value a fresh context holds.
    corpora.add("CustomVocabulary", "terms.json", Json{{"terms", context.terms}, {"alpha", context.alpha}}.dump(2));
    corpora.add("CustomVocabulary", "terms.txt", simple);

    std::string commands;
    for (const Json& command : {Json{{"cmd", "start"}}, Json{{"cmd", "start"}, {"source", "mic"}, {"aec", "on"}},
                                Json{{"cmd", "stop"}}, Json{{"cmd", "restart"}}}) {
        commands += command.dump() + "\n";
    }
    // The leading 0x07 is the ServeInput target's size byte: 7 + 1 gives pieces of 8 bytes. The
    // trailing fragment has no newline, so it stays an unfinished line.
    corpora.add("ServeInput", "commands", "\x07" + commands + "{\"cmd\":\"st");
}

void addSpeakers(Corpora& corpora) {
    Json speakers = Json::array();
    for (int voice = 0; voice < 2; ++voice) {
        // Ids and names run from 1: "1"/"Speaker 1" and "2"/"Speaker 2". The direction of each
        // comes from the diarizer test bundles.
        vocalith::Speaker speaker(std::to_string(voice + 1), "Speaker " + std::to_string(voice + 1),
                                  testsupport::DiarizerTestBundles::voiceDirection(voice));
        // Duration and update count are set to non-default values so that the seed carries them.
        speaker.duration = 12.5f;
        speaker.updateCount = 3;
        // Each speaker is turned into JSON through its Json conversion on push_back.
        speakers.push_back(speaker);
    }
    corpora.add("SpeakerDatabase", "two-speakers.json", speakers.dump());
}

// The Mandarin front end's data files of the tests.
void addMandarin(Corpora& corpora) {
    using testsupport::MandarinTestFiles;
    const std::string separator(fuzzsupport::partSeparator);
    // Singles come first and phrases second, matching the part order the MandarinPinyinDict target
    // parses.
    corpora.add("MandarinPinyinDict", "dictionary",
                MandarinTestFiles::singlesImage(MandarinTestFiles::singles()) + separator +
                    MandarinTestFiles::phrasesImage(MandarinTestFiles::phrases()));
    const vocalith::MandarinJiebaHmmTables::Images images = MandarinTestFiles::hmmTables().encoded();
    // The start, trans and emit order matches the order of the tables the MandarinJiebaHmm target
    // builds.
    corpora.add("MandarinJiebaHmm", "tables", images.start + separator + images.trans + separator + images.emit);
    // All three files go to one target, because that target feeds every input to all three
    // readers. This lexicon includes a comment line and a CRLF line ending.
    corpora.add("MandarinTextFiles", "lexicon.txt", "# words\n重庆 chong2 qing4\r\n行 @ㄏㄤ2\n");
    corpora.add("MandarinTextFiles", "vocab.txt", MandarinTestFiles::vocabularyText());
    corpora.add("MandarinTextFiles", "POLYPHONIC_CHARS.txt", MandarinTestFiles::catalogueText());
}

// The PocketTTS readers: the test tokenizer model and a two-layer voice of one cached position.
void addSynthesisFiles(Corpora& corpora) {
    corpora.add("SentencePieceModel", "test.model", testsupport::PocketTtsTestBundles::tokenizerModel());
    corpora.add("SafetensorsVoice", "two-layers.safetensors", testsupport::PocketTtsTestBundles::safetensorsVoice(1, 2));
}

}  // namespace

int main(int argc, char** argv) {
    // A usage error returns 2. A failure that throws later ends the run without a return code of
    // its own.
    if (argc != 2) {
        std::cerr << "usage: fuzz_seed_writer <Tests/Fuzz folder>\n";
        return 2;
    }
    Corpora corpora(argv[1]);
    testsupport::ScratchFolder scratch("vocalith-fuzz-seeds");
    // The fixtures folder comes from a build-time macro. The other models are written into the
    // scratch folder.
    addModels(corpora, scratch.path(), VOCALITH_FIXTURES_DIR);
    addListings(corpora, scratch.path());
    addAudio(corpora, scratch.path());
    addVocabularies(corpora, scratch.path());
    addTexts(corpora);
    addSpeakers(corpora);
    addMandarin(corpora);
    addSynthesisFiles(corpora);
    return 0;
}
