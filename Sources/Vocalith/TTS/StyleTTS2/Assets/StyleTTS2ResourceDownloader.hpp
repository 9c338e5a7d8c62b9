#pragma once

#include "Vocalith/DownloadUtils.hpp"

#include <filesystem>
#include <optional>

// Makes the StyleTTS2 engine's assets present, fetching what is missing from the hub: the eight
// default stage bundles, the bundles of one token-length bucket, the English lexicon shared with
// Kokoro and the English grapheme-to-phoneme assets. A bundle counts as present with everything
// the runtime loads from it, a file when it is not empty.
// `directory` is a models root (default: "Models" under the synthesis asset root). Transfer
// failures become StyleTTS2Error.downloadFailed; folder creation errors pass through.
namespace vocalith::StyleTTS2ResourceDownloader {

// `directory`, or "Models" under the synthesis asset root (created).
std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory);
// root/"styletts2", downloading the catalogue entry when a default bundle is missing.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});
// The two bundles of bucket `t` complete in `folder`, the entry's folder the default models were
// ensured into; noBucketAvailable(t) for a size that is not a bucket.
void ensureBucket(int t, const std::filesystem::path& folder);
// The default root's "kokoro" folder holding "us_lexicon_cache.json".
std::filesystem::path ensureLexiconCache();
// The grapheme-to-phoneme bundles and vocabulary in root/"kokoro".
std::filesystem::path ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                      const DownloadUtils::ProgressHandler& progressHandler = {});

}  // namespace vocalith::StyleTTS2ResourceDownloader
