// The child of the compression crash test: compresses the earlier ascension logs of "Crashy" slowly
// (a short pause before every chunk) until the test kills it; if it gets to the end it waits to be
// killed all the same.
//
//   grumvale_compression_crash_child <data directory> <current ascension>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/Util.h"
#include "proxy/LogCompression.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <data directory> <current ascension>\n", argv[0]);
        return 2;
    }
    grumvale::set_env("GRUMVALE_DIRECTORY", std::string(argv[1]));
    grumvale::compress_old_logs("Crashy", std::stoll(argv[2]), {}, std::chrono::milliseconds(2));
    for (;;) ::pause();
}
