#pragma once
// Shared by the fuzz targets and the seed replay driver.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/Message.h"

// Every target reads its input whole and once more in pieces, and stops the process when the two
// readings differ. A target that offers this hook lets the replay driver choose that piece size (the
// driver asks for one-byte pieces); left at 0, the target derives a piece size from the input itself.
extern "C" void GrumvaleFuzzSetPieceSize(std::size_t piece);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace grumvale::fuzz {

// The piece size of the split reading: the one the driver chose, or one derived from the input
// (small pieces for small inputs, page-sized ones for large inputs so a run stays fast).
inline std::size_t piece_size(std::size_t chosen, const std::uint8_t* data, std::size_t size) {
    if (chosen != 0) return chosen;
    return size > 65536 ? 4096 + size % 4096 : 1 + (size ? data[size - 1] % 7 : 0);
}

// The text of a reading that failed, to compare with the other reading.
inline std::string failure_outcome(const HttpFailure& failure) {
    return "failure " + std::to_string(static_cast<int>(failure.kind)) + " " + failure.text;
}

// Stops the process with both readings, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\n--- whole:\n%.2000s\n--- pieces:\n%.2000s\n", what, a.c_str(), b.c_str());
    std::abort();
}

}  // namespace grumvale::fuzz
