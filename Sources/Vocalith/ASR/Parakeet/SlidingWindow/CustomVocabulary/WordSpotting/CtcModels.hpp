#pragma once

#include "Base/Json.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Vocalith/Repo.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

// The two published auxiliary CTC models.
class CtcModelVariant {
public:
    enum Case { ctc110m, ctc06b };

    constexpr CtcModelVariant(Case value) : value_(value) {}  // NOLINT: a case converts like an enumeration
    constexpr operator Case() const { return value_; }

    static const std::array<CtcModelVariant, 2>& allCases();
    // Exactly "ctc110m" or "ctc06b", case-sensitive.
    static std::optional<CtcModelVariant> fromRawValue(std::string_view text);
    std::string rawValue() const { return value_ == ctc110m ? "ctc110m" : "ctc06b"; }
    std::string displayName() const;
    Repo repo() const { return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

private:
    Case value_;
};

// A loaded auxiliary CTC model: the mel-spectrogram stage, the encoder with its CTC head, and
// the token vocabulary (the blank is not in it: its id is the vocabulary's size). Copies share
// the models.
struct CtcModels {
    using Vocabulary = std::unordered_map<int, std::string>;
    using ModelPtr = std::shared_ptr<coreml::MLModel>;

    ModelPtr melSpectrogram;
    ModelPtr encoder;
    coreml::MLModelConfiguration configuration;
    std::shared_ptr<const Vocabulary> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // <models root>/<the variant's cache folder name>; nothing is created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();

    // Makes the variant's folder complete through the hub client and returns it (the default
    // cache folder when no target is given). Forcing removes the folder first, which is allowed
    // only for a folder named as the variant's cache folder: any other target is refused.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                          bool force = false);
    // Loads both stages through the hub client (fetching and repairing as it does) and reads the
    // vocabulary of `folder`, whose last component must be the variant's cache folder name.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant);
    // Loads the bundles of `folder` as they are: no download, no repair.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    // Whether both bundles and "vocab.json" exist in the folder (existence only).
    static bool modelsExist(const std::filesystem::path& folder);

    // The id-to-piece map of a "vocab.json" document: keys that are not decimal integers are
    // skipped; a document that is not an object of strings is refused with loadingFailed.
    static Vocabulary vocabularyFromJson(const Json& document, const std::filesystem::path& file);

private:
    static Vocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace vocalith
