#pragma once
// The least any client can do for one page, for benchmarks to measure against.
#include <string>

namespace grumvale::test {

// Connects to 127.0.0.1:port, sends the request bytes and reads to the close; true for a 200 answer.
bool bare_exchange(int port, const std::string& request, std::string& response);

}  // namespace grumvale::test
