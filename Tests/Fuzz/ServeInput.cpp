// `serve`'s standard input: bytes arriving in pieces of any size, cut into command lines and
// each line read as a command. The first byte sets the size of the pieces.
#include "Fuzz/Support/FuzzInput.hpp"
#include "engine/ServeCommand.hpp"
#include "engine/StandardInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] + 1;
    const auto bytes = fuzzsupport::text(data + 1, size - 1);
    engine::InputLines lines;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        for (const auto& line : lines.take(bytes.substr(at, piece))) engine::ServeCommand::parseRequest(line);
    }
    return 0;
}
