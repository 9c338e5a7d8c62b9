#pragma once

namespace vocalith {

// The chunk latencies of the English Nemotron streaming models.
enum class NemotronChunkSize { ms2240, ms1120, ms560 };

}  // namespace vocalith
