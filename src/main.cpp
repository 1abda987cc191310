#include <cstdio>

#include "Brask/Console.h"

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    grumvale::brask::console_line("INFO: Starting...");
    return 0;
}
