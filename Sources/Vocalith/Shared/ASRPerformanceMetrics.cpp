/*
 * Formats and serializes transcription metrics. summary builds a fixed-text report through a small
 * snprintf helper. to_json writes each field through the Json number helpers. from_json reads
 * every field into a scratch copy with strict number checks, so the target is assigned only after
 * all fields have been read.
 */
#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vocalith {

namespace {

// Renders one number with a printf format into a 64-byte buffer. snprintf cuts off anything past
// 63 characters and always terminates the text.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A JSON number, and nothing else: Json would quietly read true as 1.
double requiredNumber(const Json& json, const char* key) {
    // at() throws Json's own out-of-range error when the key is missing, before the type check
    // runs.
    const Json& value = json.at(key);
    if (!value.is_number()) {
        throw Json::type_error::create(302, std::string("type must be number, but is ") + value.type_name() +
                                                " for key \"" + key + "\"", &value);
    }
    return value.get<double>();
}

float requiredFloat(const Json& json, const char* key) {
    // Refuses finite values beyond float's range, which the cast could not represent. Infinities
    // and NaN pass through, since a float can hold them.
    const double number = requiredNumber(json, key);
    if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
        throw Json::type_error::create(302, std::string("number does not fit a 32-bit float for key \"") + key + "\"",
                                       &json.at(key));
    }
    return static_cast<float>(number);
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n- Preprocessor: " + formatted("%.3f", preprocessorTime);
    text += "s\n- Encoder: " + formatted("%.3f", encoderTime);
    text += "s\n- Decoder: " + formatted("%.3f", decoderTime);
    text += "s\n- Total: " + formatted("%.3f", totalProcessingTime);
    text += "s\n- RTFx: " + formatted("%.1f", rtfx);
    text += "x real-time\n- Peak Memory: " + formatted("%.1f", peakMemoryMB);
    text += " MB\n- GPU Utilization: ";
    text += gpuUtilization ? formatted("%.1f%%", *gpuUtilization) : "N/A";
    return text;
}

// Starts from a fresh object, so no key from whatever the Json held before survives.
void to_json(Json& json, const ASRPerformanceMetrics& metrics) {
    json = Json::object();
    json["preprocessorTime"] = jsonDouble(metrics.preprocessorTime);
    json["encoderTime"] = jsonDouble(metrics.encoderTime);
    json["decoderTime"] = jsonDouble(metrics.decoderTime);
    json["totalProcessingTime"] = jsonDouble(metrics.totalProcessingTime);
    json["rtfx"] = jsonFloat(metrics.rtfx);
    json["peakMemoryMB"] = jsonFloat(metrics.peakMemoryMB);
    // Unmeasured utilization writes no key at all, rather than a null.
    if (metrics.gpuUtilization) json["gpuUtilization"] = jsonFloat(*metrics.gpuUtilization);
}

void from_json(const Json& json, ASRPerformanceMetrics& metrics) {
    // Reads into a local copy, so a throw part way through leaves `metrics` as it was.
    ASRPerformanceMetrics read;
    read.preprocessorTime = requiredNumber(json, "preprocessorTime");
    read.encoderTime = requiredNumber(json, "encoderTime");
    read.decoderTime = requiredNumber(json, "decoderTime");
    read.totalProcessingTime = requiredNumber(json, "totalProcessingTime");
    read.rtfx = requiredFloat(json, "rtfx");
    read.peakMemoryMB = requiredFloat(json, "peakMemoryMB");
    const auto gpu = json.find("gpuUtilization");
    // A missing key and an explicit null both read as unmeasured. A present, non-null value must
    // still pass the float check.
    if (gpu != json.end() && !gpu->is_null()) read.gpuUtilization = requiredFloat(json, "gpuUtilization");
    metrics = read;
}

}  // namespace vocalith
