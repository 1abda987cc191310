#pragma once
// Shared by the fuzz targets and the seed replay driver.
#include <cstddef>
#include <cstdint>

// Every target reads its input whole and once more in pieces, and stops the process when the two
// readings differ. A target that offers this hook lets the replay driver choose that piece size (the
// driver asks for one-byte pieces); left at 0, the target derives a piece size from the input itself.
extern "C" void GrumvaleFuzzSetPieceSize(std::size_t piece);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
