// The Mandarin front end's assembly, apart from the rest of the store: it is linked in only
// where the Mandarin road is used.
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace Constants = KokoroAneConstants;

namespace {

// Reads one named file from the given folder; used below for the dictionary and HMM table files.
std::string read(const fs::path& folder, std::string_view name) { return FileContents::read(folder / name); }

}  // namespace

// Only a mandarin-variant store with a loaded repo can serve this. The front end comes from
// mandarinG2P_.get, with assembleMandarinG2P over the current repo as the builder. Under mutex_,
// when the lexicon version has moved past the one the front end last received, the current lexicon
// is pushed and the version recorded. This way a lexicon set after assembly copied an older one
// still arrives.
std::shared_ptr<MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline() {
    if (variant_ != KokoroAneVariant::mandarin) throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    const auto current = loaded();
    if (!current) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    std::shared_ptr<MandarinG2P> frontEnd = mandarinG2P_.get({}, [&] { return assembleMandarinG2P(current->repoDirectory); });
    // A lexicon set while the front end was assembled reaches it here.
    const std::lock_guard lock(mutex_);
    if (frontEndLexiconVersion_ != mandarinLexiconVersion_) {
        frontEnd->setCustomLexicon(mandarinCustomLexicon_);
        frontEndLexiconVersion_ = mandarinLexiconVersion_;
    }
    return frontEnd;
}

// The pinyin dictionary is required, and read or parse failures propagate. The jieba HMM and g2pW
// are each optional. The custom lexicon is applied together with recording its version, so
// mandarinG2PPipeline's comparison then finds them equal.
std::shared_ptr<MandarinG2P> KokoroAneModelStore::assembleMandarinG2P(const fs::path& repoDirectory) {
    const fs::path g2pDir = KokoroAneResourceDownloader::ensureMandarinG2P(repoDirectory);
    MandarinPinyinDict::Singles singles = MandarinPinyinDict::parseSingles(read(g2pDir, Constants::g2pPinyinSingleFile));
    MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(read(g2pDir, Constants::g2pPinyinPhrasesFile)), std::move(singles));
    std::optional<MandarinJiebaHmm> jieba;
    // When no HMM directory is given, the front end is built without the HMM and nothing is
    // logged.
    if (const auto hmmDir = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(repoDirectory)) {
        try {
            MandarinJiebaHmmTables tables(read(*hmmDir, Constants::jiebaHmmStartFile), read(*hmmDir, Constants::jiebaHmmTransFile),
                                          read(*hmmDir, Constants::jiebaHmmEmitFile));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) + ")");
            jieba.emplace(std::move(tables));
        } catch (const std::exception& error) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() + "); HMM segmentation disabled.");
        }
    }
    std::shared_ptr<const MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repoDirectory);
    // Counts are taken before dict is moved into the front end.
    const size_t phrases = dict.phrases().size(), singleCount = dict.singles().size();
    auto frontEnd = std::make_shared<MandarinG2P>(std::move(dict), std::move(jieba), std::move(g2pw));
    {
        // The lexicon and its version are read and written under the same mutex as in
        // mandarinG2PPipeline, keeping the pair consistent.
        const std::lock_guard lock(mutex_);
        frontEnd->setCustomLexicon(mandarinCustomLexicon_);
        frontEndLexiconVersion_ = mandarinLexiconVersion_;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) + ", singles=" + std::to_string(singleCount) +
                 ", jieba=" + (frontEnd->hasJiebaHmm() ? "true" : "false") + ", g2pw=" + (frontEnd->hasG2pw() ? "on" : "off") + ")");
    return frontEnd;
}

// Gives null when the g2pW directory is unavailable or any load step throws; the front end is then
// built without g2pW. The model is configured for CPU and Neural Engine.
std::shared_ptr<const MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
    const auto dir = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!dir) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*dir / Constants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog = MandarinPolyphoneCatalog::load(*dir / Constants::g2pwPolyphonicCharsFile);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        auto model = coreml::MLModel::load(*dir / Constants::g2pwModelBundle, configuration);
        return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                         MandarinBertTokenizer::defaultMaxLength);
    } catch (const std::exception& error) {
        // Logged at info level, unlike the HMM failure's warning.
        logger_.info(std::string("g2pW load failed (") + error.what() + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

}  // namespace vocalith
