/*
 * Writes the toy auxiliary CTC model bundle into a scratch folder and loads it, caching the result
 * by key in function-local statics so that each bundle is built once per test program. The
 * tokenizer helpers load from the "standard" bundle's folder and encode text either with or
 * without the word-boundary mark in front.
 */
#pragma once

#include "Support/CtcTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vocalith::testing {

// The toy auxiliary CTC pair of one shape, written and loaded once per test program.
struct CtcBundleSet {
    std::filesystem::path folder;
    CtcModels models;
};

// The shape only counts the first time a key is seen; later calls with that key return the cached
// set whatever shape is passed. Map entries keep their addresses across inserts, so returned
// references stay valid.
inline const CtcBundleSet& ctcBundles(const testsupport::CtcTestBundles::Shape& shape = {}, const std::string& key = "standard") {
    static testsupport::ScratchFolder root("vocalith-ctc-bundles");
    static std::map<std::string, CtcBundleSet> sets;
    auto found = sets.find(key);
    if (found == sets.end()) {
        const std::filesystem::path folder = root / key / "parakeet-ctc-110m-coreml";
        testsupport::CtcTestBundles::write(folder, shape);
        found = sets.emplace(key, CtcBundleSet{folder, CtcModels::loadDirect(folder, CtcModelVariant::ctc110m)}).first;
    }
    return found->second;
}

// The toy tokenizer's ids of a text, word-boundary mark in front.
inline const CtcTokenizer& ctcTokenizer() {
    // Loading uses the default "standard" bundle, so the first call to either helper may write and
    // load it.
    static const auto tokenizer = CtcTokenizer::load(ctcBundles().folder);
    return *tokenizer;
}

inline std::vector<int> ctcTokens(const std::string& text) { return ctcTokenizer().encode(text); }
inline std::vector<int> ctcTokensWithoutBoundary(const std::string& text) { return ctcTokenizer().encodeWithoutBoundary(text); }

}  // namespace vocalith::testing
