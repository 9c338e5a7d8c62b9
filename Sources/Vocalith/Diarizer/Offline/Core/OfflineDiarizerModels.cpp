/*
 * Loads the four offline diarization models and the PLDA psi vector. load gets the segmentation,
 * embedding and PLDA-rho models through DownloadUtils in one call using all compute units, then
 * the fbank model on its own, CPU only. It then reads psi from a JSON file whose base64 tensor
 * holds 32-bit floats, and records the total time as compilationDuration. A missing model throws
 * modelNotLoaded; a missing or malformed psi file throws processingFailed. requireAll applies the
 * same model check to a set built elsewhere.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include "Base/Json.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Utils/Base64Decoder.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <chrono>
#include <cstring>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    // Created on first use and shared by every function in this file.
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

using ModelMap = std::map<std::string, std::shared_ptr<coreml::MLModel>>;

std::shared_ptr<coreml::MLModel> take(const ModelMap& models, std::string_view file, std::string_view name) {
    const auto found = models.find(std::string(file));
    // A missing file key and a null model both throw modelNotLoaded under the model's display
    // name.
    if (found == models.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
    return found->second;
}

std::vector<double> psiFromJson(const Json& document) {
    // Each structural check below throws this same error, so a missing key and a wrong type are
    // reported alike.
    const auto failure = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!document.is_object()) throw failure();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw failure();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw failure();
    const auto text = psi->find("data_base64");
    if (text == psi->end() || !text->is_string()) throw failure();
    const auto bytes = Base64Decoder::decode(text->get_ref<const std::string&>());
    // Bad base64 decodes to no value, which fails here.
    if (!bytes) throw failure();
    // Fewer than 4 bytes cannot hold a single float.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    std::vector<double> values;
    values.reserve(bytes->size() / 4);
    // Trailing bytes short of a full float are ignored: 10 bytes give 2 values.
    for (size_t offset = 0; offset + 4 <= bytes->size(); offset += 4) {
        // Little-endian, as this machine is.
        float value;
        // memcpy reads each float without relying on the byte buffer's alignment.
        std::memcpy(&value, bytes->data() + offset, sizeof value);
        values.push_back(value);
    }
    return values;
}

}  // namespace

void OfflineDiarizerModels::requireAll() const {
    namespace names = ModelNames::OfflineDiarizer;
    // The handles are checked in this order, and the first missing one throws.
    const std::pair<const std::shared_ptr<coreml::MLModel>&, std::string_view> bundles[] = {
        {segmentationModel, names::segmentation}, {fbankModel, names::fbank}, {embeddingModel, names::embedding}, {pldaRhoModel, names::pldaRho}};
    for (const auto& [model, name] : bundles) {
        if (!model) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
    }
}

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<coreml::MLModelConfiguration>&,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
    namespace names = ModelNames::OfflineDiarizer;
    const fs::path root = directory.value_or(defaultModelsDirectory());
    logger().info("Loading offline diarization models from " + root.string());
    const auto start = std::chrono::steady_clock::now();

    // The three models that can use any compute unit load together.
    const ModelMap models = DownloadUtils::loadModels(
        Repo::diarizer, {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)}, root,
        coreml::MLComputeUnits::all, "offline", progressHandler);
    OfflineDiarizerModels result;
    result.segmentationModel = take(models, names::segmentationFile, names::segmentation);
    result.embeddingModel = take(models, names::embeddingFile, names::embedding);
    result.pldaRhoModel = take(models, names::pldaRhoFile, names::pldaRho);
    // The fbank model loads separately because it is restricted to the CPU.
    const ModelMap fbank = DownloadUtils::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, root,
                                                     coreml::MLComputeUnits::cpuOnly, "offline", progressHandler);
    result.fbankModel = take(fbank, names::fbankFile, names::fbank);
    // Psi is read last, so a missing psi file throws after all four models have loaded.
    result.pldaPsi = loadPLDAPsi(root);
    // The time covers both model loads and the psi read.
    result.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info("Offline diarization models ready (compile: " + StringUtils::fixedDecimal(result.compilationDuration, 2) +
                  "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return result;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& root) {
    const std::string file(ModelNames::OfflineDiarizer::pldaParameters);
    // Candidates are tried in this order. The first path that exists is used, and if it fails to
    // parse the error is thrown without trying later paths.
    for (const fs::path& candidate : {root / file, root / "speaker-diarization" / file, root / "speaker-diarization-coreml" / file,
                                      root / "speaker-diarization-offline" / file}) {
        std::error_code error;
        // An error while checking a path counts as the file being absent.
        if (!fs::exists(fs::symlink_status(candidate, error))) continue;
        return psiFromJson(Json::parse(FileContents::read(candidate)));
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + root.string());
}

}  // namespace vocalith
