/*
 * Loads a voice-style JSON file into two flattened float tensors with their shapes. load reads the
 * file, parses it, and decodes "style_ttl" and "style_dp" through member, dimsOf and appendData.
 * Only after that does it check each shape against the sizes in Supertonic3Constants. Read and
 * decode failures, including the invalid_argument thrown by the helpers, are rethrown as
 * voiceStyleLoadFailed carrying the path. Shape errors are thrown directly as
 * voiceStyleShapeMismatch.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include "Base/Json.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vocalith {

namespace {

namespace Constants = Supertonic3Constants;

struct Component {
    std::vector<float> values;
    std::vector<int64_t> dims;
};

// Throws invalid_argument naming the key when the value is not an object or lacks the key; load's
// catch turns this into a load failure.
const Json& member(const Json& object, const std::string& key) {
    if (!object.is_object()) throw std::invalid_argument("expected an object holding \"" + key + "\"");
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument("missing key \"" + key + "\"");
    return *found;
}

const Json& array(const Json& value, const std::string& what) {
    if (!value.is_array()) throw std::invalid_argument(what + " is not a list");
    return value;
}

// Each entry must be a JSON integer; a number written with a fraction, such as 50.0, is rejected
// rather than truncated.
std::vector<int64_t> dimsOf(const Json& component, const std::string& key) {
    std::vector<int64_t> dims;
    for (const Json& dim : array(member(component, "dims"), key + ".dims")) {
        if (!dim.is_number_integer()) throw std::invalid_argument(key + ".dims holds something other than an integer");
        dims.push_back(dim.get<int64_t>());
    }
    return dims;
}

// Each innermost list of the three-deep "data" appended in order.
void appendData(const Json& data, const std::string& key, std::vector<float>& out) {
    const std::string what = key + ".data";
    for (const Json& outer : array(data, what)) {
        for (const Json& middle : array(outer, what + "[]")) {
            for (const Json& value : array(middle, what + "[][]")) {
                if (!value.is_number()) throw std::invalid_argument(what + " holds something other than a number");
                const double number = value.get<double>();
                // A magnitude above the largest float is refused here instead of turning into
                // infinity in the cast below; smaller values may silently lose precision.
                if (std::abs(number) > std::numeric_limits<float>::max())
                    throw std::invalid_argument(what + " holds a number beyond the 32-bit float range");
                out.push_back(static_cast<float>(number));
            }
        }
    }
}

// The component's structure, without its shape check.
Component decoded(const Json& root, const std::string& key) {
    const Json& component = member(root, key);
    // The type must be text, but its content is never used.
    if (!member(component, "type").is_string()) throw std::invalid_argument(key + ".type is not text");
    Component out;
    out.dims = dimsOf(component, key);
    appendData(member(component, "data"), key, out.values);
    return out;
}

void checkDims(const Component& component, const std::string& key, const std::vector<int64_t>& expected) {
    if (component.dims != expected) throw Supertonic3Error::voiceStyleShapeMismatch(key, expected, component.dims);
}

}  // namespace

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string text;
    try {
        // A read failure reaches the caller as voiceStyleLoadFailed with the reader's own message
        // and no "decode: " prefix.
        text = FileContents::read(file);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.what());
    }
    Component ttl;
    Component dp;
    try {
        const Json root = Json::parse(text);
        // style_ttl is decoded before style_dp, so when both are malformed the error names
        // style_ttl.
        ttl = decoded(root, "style_ttl");
        dp = decoded(root, "style_dp");
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + error.what());
    }
    // The shape checks sit outside the try, so a mismatch keeps its own error type instead of
    // being reported as a decode failure.
    checkDims(ttl, "style_ttl", {1, Constants::ttlStyleTokens, Constants::ttlStyleDim});
    checkDims(dp, "style_dp", {1, Constants::dpStyleTokens, Constants::dpStyleDim});
    // The stem drops folder and extension, so "voice_styles/M1.json" gives the name "M1".
    return {file.stem().string(), std::move(ttl.values), std::move(ttl.dims), std::move(dp.values), std::move(dp.dims)};
}

}  // namespace vocalith
