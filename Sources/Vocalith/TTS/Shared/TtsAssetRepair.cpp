/*
 * Judges whether cached synthesis assets can be loaded. A file must be regular and non-empty. A
 * compiled bundle must hold its metadata, its program and every weight file the program
 * references, and any other directory counts once it exists. unusable applies isUsable to each
 * name below a folder.
 */
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"

#include "Vocalith/Shared/FileContents.hpp"

namespace vocalith::TtsAssetRepair {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view weightPrefix = "@model_path/";

// The weight files a bundle's program names ("@model_path/weights/weight.bin"), relative to it.
std::vector<std::string> weightReferences(const std::string& program) {
    std::vector<std::string> references;
    // Finds each occurrence of the prefix and takes the text up to the next quote, so a program
    // naming "@model_path/weights/weight.bin" yields weights/weight.bin. A prefix with no closing
    // quote ends the scan.
    for (std::size_t at = program.find(weightPrefix); at != std::string::npos; at = program.find(weightPrefix, at)) {
        at += weightPrefix.size();
        const std::size_t end = program.find('"', at);
        if (end == std::string::npos) break;
        references.push_back(program.substr(at, end - at));
        at = end;
    }
    return references;
}

}  // namespace

bool isUsableFile(const fs::path& file) {
    std::error_code error;
    // The error_code overloads turn a missing or unreadable path into false rather than an
    // exception.
    if (!fs::is_regular_file(file, error)) return false;
    const auto size = fs::file_size(file, error);
    return !error && size > 0;
}

bool isUsableBundle(const fs::path& bundle) {
    const fs::path program = bundle / "model.mil";
    if (!isUsableFile(bundle / "coremldata.bin") || !isUsableFile(program)) return false;
    try {
        for (const std::string& weights : weightReferences(FileContents::read(program))) {
            if (!isUsableFile(bundle / weights)) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool isUsable(const fs::path& asset) {
    if (asset.extension() == ".mlmodelc") return isUsableBundle(asset);
    std::error_code error;
    if (fs::is_directory(asset, error)) return true;
    return isUsableFile(asset);
}

std::vector<std::string> unusable(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    for (const std::string& name : names) {
        if (!isUsable(folder / name)) missing.push_back(name);
    }
    return missing;
}

}  // namespace vocalith::TtsAssetRepair
