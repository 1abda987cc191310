// The browser request reader on arbitrary bytes: whole and in pieces it must reach the same outcome,
// never read past its bounds, and never hang (the input is in memory and ends).
#include <memory>
#include <string>

#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "FuzzFeed.h"
#include "support/MemoryConnection.h"

using namespace grumvale;

namespace {

std::size_t g_piece = 0;

std::string outcome(const HttpResult<Request>& result) {
    if (!result.ok()) return grumvale::fuzz::failure_outcome(result.failure());
    const Request& r = result.value();
    std::string out = r.method.text() + " " + r.uri.text() + "\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
    return out + "\n" + r.body;
}

}  // namespace

extern "C" void GrumvaleFuzzSetPieceSize(std::size_t piece) { g_piece = piece; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    const std::size_t piece = grumvale::fuzz::piece_size(g_piece, data, size);
    const ReadLimits tiny{256, 512};
    for (const ReadLimits& limits : {kBrowserRequestLimits, tiny}) {
        auto whole = grumvale::test::memory_connection(input, 0);
        HttpResult<Request> first = receiveHTTP(*whole, limits);
        auto wire = std::make_shared<grumvale::test::MemoryWire>();
        auto split = grumvale::test::memory_connection(input, piece, wire);
        HttpResult<Request> second = receiveHTTP(*split, limits);
        if (outcome(first) != outcome(second)) grumvale::fuzz::fail("whole and piecewise readings differ", outcome(first), outcome(second));
        if (first.ok() && first.value().body.size() > limits.body) grumvale::fuzz::fail("body past its bound", outcome(first), "");
        if (piece == 1 && wire->bytes_received > 2 * limits.head + 2 * limits.body + 64)
            grumvale::fuzz::fail("read past the bounds", std::to_string(wire->bytes_received), "");
    }
    return 0;
}
