#pragma once

#include "MLBundleWriter/BundleDescription.hpp"
#include "MLBundleWriter/FeatureSchema.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace mlbundle {

class MLBundleWriter;

// The command line of `mlbundlewriter`: parses the arguments, then writes the bundle they
// describe. Every mistake in the arguments or the files they name is a WriterError.
class BundleCommand {
public:
    static std::string usage();

    // The arguments after the program name. Throws WriterError(invalidArgument).
    static BundleCommand parse(const std::vector<std::string>& arguments);
    // `NAME:TYPE:SHAPE` as `--input`/`--output` take it.
    static FeatureSchema parseFeature(const std::string& text);

    bool helpRequested() const { return help_; }
    const std::filesystem::path& outputPath() const { return out_; }
    void run() const;

private:
    struct WeightFile {
        std::string name;
        std::filesystem::path path;
        std::string type;
    };

    void apply(const std::string& option, const std::string& value);
    void addWeight(MLBundleWriter& writer, const WeightFile& weight) const;

    bool help_ = false;
    std::filesystem::path out_;
    std::filesystem::path program_;
    std::vector<WeightFile> weights_;
    std::vector<FeatureSchema> inputs_;
    std::vector<FeatureSchema> outputs_;
    ModelMetadata metadata_;
    int specificationVersion_ = 0;
};

}  // namespace mlbundle
