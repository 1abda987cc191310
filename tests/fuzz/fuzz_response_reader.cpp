// The response reader with the chunked decoder on arbitrary bytes, for GET and HEAD: whole and in
// pieces it must reach the same outcome and never read past its bounds. The request it answers is
// written to memory, so interim answers and the retry after a 417 are exercised too.
#include <memory>
#include <string>

#include "http/Message.h"
#include "FuzzFeed.h"
#include "support/MemoryConnection.h"

using namespace grumvale;

namespace {

std::size_t g_piece = 0;

std::string outcome(const HttpResult<Response>& result) {
    if (!result.ok()) return grumvale::fuzz::failure_outcome(result.failure());
    const Response& r = result.value();
    std::string out = std::to_string(r.code) + " " + r.reason + "\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
    return out + "\n" + r.body;
}

}  // namespace

extern "C" void GrumvaleFuzzSetPieceSize(std::size_t piece) { g_piece = piece; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    const std::size_t piece = grumvale::fuzz::piece_size(g_piece, data, size);
    Request request;
    request.uri = *parse_absolute_uri("http://game.example/main.php");
    request.headers = {{"Host", "game.example"}};
    request.body = "a=1";
    const ReadLimits tiny{256, 512};
    for (MethodKind method : {MethodKind::GET, MethodKind::HEAD}) {
        request.method = Method{method, {}};
        for (const ReadLimits& limits : {kUpstreamResponseLimits, tiny}) {
            auto whole = grumvale::test::memory_connection(input, 0);
            HttpResult<Response> first = http_exchange(*whole, request, limits);
            auto wire = std::make_shared<grumvale::test::MemoryWire>();
            auto split = grumvale::test::memory_connection(input, piece, wire);
            HttpResult<Response> second = http_exchange(*split, request, limits);
            if (outcome(first) != outcome(second)) grumvale::fuzz::fail("whole and piecewise readings differ", outcome(first), outcome(second));
            if (first.ok() && first.value().body.size() > limits.body) grumvale::fuzz::fail("body past its bound", outcome(first), "");
            // Heads (the answer's, interim ones, trailers) each within the head bound; body and framing
            // each within the body bound.
            const std::size_t bound = (kMaxInterimResponses + 3) * (limits.head + 1) + 2 * limits.body + 64;
            if (piece == 1 && wire->bytes_received > bound)
                grumvale::fuzz::fail("read past the bounds", std::to_string(wire->bytes_received), "");
        }
    }
    return 0;
}
