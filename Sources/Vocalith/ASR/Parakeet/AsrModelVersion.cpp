/*
 * Maps each Parakeet model version to its fixed constants: blank token id, decoder layer count,
 * encoder width, and hub repository. It also maps each version to its bundle layout: preprocessor,
 * encoder, decoder, joint and vocabulary file names, plus the set of required models. The switches
 * over every case fall back to v3 values when the stored value matches no case. Only v3 lets the
 * encoder precision change the encoder file name, the required models and the download variant.
 */
#include "Vocalith/ASR/Parakeet/AsrModelVersion.hpp"

namespace vocalith {

std::string AsrModelVersion::caseName() const {
    switch (value_) {
    case v2: return "v2";
    case v3: return "v3";
    case tdtCtc110m: return "tdtCtc110m";
    case tdtJa: return "tdtJa";
    }
    // Reached only when the stored value is outside the four cases.
    return "v3";
}

int AsrModelVersion::blankId() const {
    switch (value_) {
    case v2: return 1024;
    case v3: return 8192;
    case tdtCtc110m: return 1024;
    case tdtJa: return 3072;
    }
    return 8192;
}

int AsrModelVersion::decoderLayers() const { return value_ == tdtCtc110m ? 1 : 2; }

int AsrModelVersion::encoderHiddenSize() const { return value_ == tdtCtc110m ? 512 : 1024; }

Repo AsrModelVersion::repo() const {
    switch (value_) {
    case v2: return Repo::parakeetV2;
    case v3: return Repo::parakeetV3;
    case tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// tdtCtc110m has no encoder file because its preprocessor includes the encoder. Callers
// dereference the result only for the other versions.
std::optional<std::string> AsrModelVersion::encoderFile(ParakeetEncoderPrecision precision) const {
    switch (value_) {
    case v3: return precision.encoderFileName();
    case tdtCtc110m: return std::nullopt;
    default: return "Encoder.mlmodelc";
    }
}

// tdtJa uses its own decoder file name; every other version shares one.
std::string AsrModelVersion::decoderFile() const { return value_ == tdtJa ? "Decoderv2.mlmodelc" : "Decoder.mlmodelc"; }

std::string AsrModelVersion::jointFile() const {
    switch (value_) {
    case v3: return "JointDecisionv3.mlmodelc";
    case tdtJa: return "Jointerv2.mlmodelc";
    default: return "JointDecision.mlmodelc";
    }
}

std::string AsrModelVersion::vocabularyFile() const {
    return value_ == tdtJa ? "vocab.json" : "parakeet_vocab.json";
}

ModelNames::NameSet AsrModelVersion::requiredModels(ParakeetEncoderPrecision precision) const {
    switch (value_) {
    case v2: return ModelNames::ASR::requiredModels();
    case v3: return ModelNames::ASR::requiredModelsV3(precision);
    case tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return ModelNames::ASR::requiredModels();
}

std::optional<std::string> AsrModelVersion::downloadVariant(ParakeetEncoderPrecision precision) const {
    if (value_ == v3) return precision.rawValue();
    return std::nullopt;
}

}  // namespace vocalith
