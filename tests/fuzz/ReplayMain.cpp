// Replays a fuzz target's seed corpus without libFuzzer: every file under the given directories goes
// to the target whole and, where the target reads in pieces, in one-byte pieces too. Any crash, hang
// or failed check of the target fails the run.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzFeed.h"

extern "C" __attribute__((weak)) void GrumvaleFuzzSetPieceSize(std::size_t piece);

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no seed files found\n");
        return 1;
    }
    std::sort(files.begin(), files.end());
    const bool pieces = GrumvaleFuzzSetPieceSize != nullptr;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (pieces) GrumvaleFuzzSetPieceSize(0);
        LLVMFuzzerTestOneInput(data, bytes.size());
        if (pieces) {
            GrumvaleFuzzSetPieceSize(1);
            LLVMFuzzerTestOneInput(data, bytes.size());
            GrumvaleFuzzSetPieceSize(0);
        }
    }
    std::printf("replayed %zu seed inputs whole%s\n", files.size(), pieces ? " and in one-byte pieces" : "");
    std::printf("%zu passed, 0 failed\n", files.size());
    return 0;
}
