#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// Reading and writing whole files, and the genuine bundle, for the bundle writer tests.

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// The genuine compiled bundle from Apple's compiler that the project keeps as a fixture.
inline std::filesystem::path genuineAddModel() {
    return std::filesystem::path(VOCALITH_FIXTURES_DIR) / "coreml/add_model.mlmodelc";
}
