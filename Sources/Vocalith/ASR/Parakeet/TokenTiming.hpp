#pragma once

#include "Base/Json.hpp"

#include <cstdint>
#include <string>

namespace vocalith {

// One recognised token with its time span in seconds from the start of the transcribed audio.
struct TokenTiming {
    std::string token;
    int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

// Keys "token", "tokenId", "startTime", "endTime", "confidence"; all required when reading.
void to_json(Json& json, const TokenTiming& timing);
void from_json(const Json& json, TokenTiming& timing);

namespace json_fields {
// Typed reads of a required key: a missing key or a value of another JSON type throws the JSON
// library's error, as a strict keyed decoder would.
std::string requiredString(const Json& json, const char* key);
int64_t requiredInteger(const Json& json, const char* key);
double requiredNumber(const Json& json, const char* key);
}  // namespace json_fields

}  // namespace vocalith
