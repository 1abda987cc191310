// The browser request reader on arbitrary bytes: whole and in pieces it must reach the same outcome,
// never read past its bounds, and never hang (the input is in memory and ends). The request's extent,
// followed piece by piece, must say whole exactly when the reader stops waiting for more.
#include <algorithm>
#include <memory>
#include <stdexcept>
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

// Bytes that run out: a receive past them fails, where a socket would wait for more.
class RunsOut : public Transport {
public:
    explicit RunsOut(std::string_view bytes) : bytes_(bytes) {}
    std::size_t receive(char* buf, std::size_t capacity) override {
        if (bytes_.empty()) throw std::runtime_error("nothing more yet");
        std::size_t n = bytes_.copy(buf, capacity);
        bytes_.remove_prefix(n);
        return n;
    }
    void send(std::string_view) override {}
    void close() noexcept override {}

private:
    std::string_view bytes_;
};

bool reader_waits(std::string_view bytes, const ReadLimits& limits) {
    BufferedConnection conn(std::make_unique<RunsOut>(bytes));
    auto result = receiveHTTP(conn, limits);
    return !result.ok() && result.failure() == HttpFailure::stream("receiveHTTP nothing more yet");
}

// Feeds the input to an extent piece by piece; where it first says whole, the reader must wait no
// more, and one piece earlier it must still wait.
void check_extent(std::string_view input, std::size_t piece, const ReadLimits& limits) {
    RequestExtent extent(limits);
    std::size_t before = 0;
    for (std::size_t n = 0;; n = std::min(input.size(), n + piece)) {
        if (extent.whole(input.substr(0, n))) {
            if (reader_waits(input.substr(0, n), limits))
                grumvale::fuzz::fail("extent whole while the reader waits", std::to_string(n), "");
            if (n > 0 && !reader_waits(input.substr(0, before), limits))
                grumvale::fuzz::fail("extent not whole while the reader waits no more", std::to_string(before), "");
            return;
        }
        if (n == input.size()) {
            if (!reader_waits(input, limits))
                grumvale::fuzz::fail("extent not whole while the reader waits no more", std::to_string(n), "");
            return;
        }
        before = n;
    }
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
        check_extent(*input, std::max<std::size_t>(piece, 1), limits);
    }
    return 0;
}
