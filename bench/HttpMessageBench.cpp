// The HTTP readers on inputs of growing size (throughput must stay flat: linear time), and one plain
// exchange with the fake upstream next to a bare socket connect-send-receive with the same server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "support/FakeUpstream.h"
#include "support/MemoryConnection.h"
#include "support/TestEnv.h"

using namespace grumvale;

namespace {

// Pieces as a socket would hand them out.
constexpr std::size_t kPiece = 64 * 1024;

// Content-Length is written from the same size the body is filled to, so a reader that honours it
// returns exactly that many bytes, as BM_RequestReader checks.
std::shared_ptr<const std::string> request_with_body(std::size_t size) {
    std::string input =
        "POST /main.php HTTP/1.1\r\nHost: 127.0.0.1:18481\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
        "Cookie: PHPSESSID=0123456789abcdef\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n\r\n";
    input.append(size, 'b');
    return std::make_shared<const std::string>(std::move(input));
}

// chunk must be above zero, or the loop never advances. Framing grows with the number of chunks:
// 1024 bytes in chunks of 16 make 64 chunks of 22 bytes each, 4 for the size line, 16 of data and
// 2 for the line end.
std::shared_ptr<const std::string> chunked_response(std::size_t size, std::size_t chunk) {
    std::string input = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    for (std::size_t done = 0; done < size; done += chunk) {
        // The last chunk carries what is left, so the data adds up to size exactly: 1024 bytes
        // with a chunk of 4096 become a single chunk of 1024.
        std::size_t n = std::min(chunk, size - done);
        // Chunk sizes go on the wire in hexadecimal: 16 is sent as 10, 4096 as 1000.
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        input += line;
        input.append(n, 'c');
        input += "\r\n";
    }
    // The zero-sized chunk and the empty line after it end the body; without them a reader could
    // not tell a whole response from one cut short.
    input += "0\r\n\r\n";
    return std::make_shared<const std::string>(std::move(input));
}

}  // namespace

static void BM_RequestReader(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto input = request_with_body(size);
    for (auto _ : state) {
        // Reading uses a connection up, so each pass needs a new one; the input is built once,
        // outside the timing.
        auto conn = test::memory_connection(input, kPiece);
        auto request = receiveHTTP(*conn);
        if (!request.ok() || request.value().body.size() != size) state.SkipWithError("request not read");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
    state.SetComplexityN(state.range(0));
}
// The fit to oN also reports how far the times stray from a straight line, so a reader that
// rescans what it already holds shows up as a large RMS.
BENCHMARK(BM_RequestReader)->RangeMultiplier(8)->Range(1 << 10, 16 << 20)->Complexity(benchmark::oN);

// A chunked response read whole, in chunks of the given size.
static void chunked_decoder(benchmark::State& state, std::size_t chunk) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto input = chunked_response(size, chunk);
    Request request;
    request.uri = *parse_absolute_uri("http://game.example/main.php");
    for (auto _ : state) {
        auto conn = test::memory_connection(input, kPiece);
        auto response = http_exchange(*conn, request);
        if (!response.ok() || response.value().body.size() != size) state.SkipWithError("response not read");
        benchmark::DoNotOptimize(response);
    }
    // Counts wire bytes, framing included: with chunks of 16, 22 bytes for every 16 of body.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
    state.SetComplexityN(state.range(0));
}
// Chunks as small as a trickling server sends them, and page-sized ones.
static void BM_ChunkedDecoder16(benchmark::State& state) { chunked_decoder(state, 16); }
static void BM_ChunkedDecoder4K(benchmark::State& state) { chunked_decoder(state, 4096); }
BENCHMARK(BM_ChunkedDecoder16)->RangeMultiplier(8)->Range(1 << 10, 16 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_ChunkedDecoder4K)->RangeMultiplier(8)->Range(1 << 10, 16 << 20)->Complexity(benchmark::oN);

namespace {

// One server for both exchange benchmarks, answering a small page.
test::FakeUpstream& bench_server() {
    // Started by the first call and kept until the program exits, so both benchmarks talk to the
    // same port.
    static test::FakeUpstream server([](const test::ReceivedRequest&) {
        return test::Reply::with_length(200, std::string(512, 'p'), {{"Content-Type", "text/html"}});
    });
    return server;
}

Request bench_request() {
    return make_request("grumvale/bench", std::string("PHPSESSID=0123456789abcdef"),
                        *parse_absolute_uri(bench_server().url("/main.php")), std::nullopt, true)
        .second;
}

}  // namespace

static void BM_HttpPlainExchange(benchmark::State& state) {
    // A proxy taken from the environment would add a hop that the bare socket exchange does not
    // have, and the two times could no longer be compared.
    test::ScopedEnv no_proxy("GRUMVALE_USE_PROXY_SERVER", std::nullopt);
    Request request = bench_request();
    for (auto _ : state) {
        auto response = sendPlainHTTP(request);
        if (!response.ok() || response.value().body.size() != 512) state.SkipWithError("exchange failed");
    }
}
BENCHMARK(BM_HttpPlainExchange)->UseRealTime();

// The same bytes over a bare socket: connect, send, read until the server closes.
static void BM_HttpBareSocketExchange(benchmark::State& state) {
    // Asking the server to close matters here: the receive loop below ends only when the
    // connection does.
    const std::string bytes =
        render_request_head(normalize_request(bench_request(), {.close = true, .for_proxy = true}));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(bench_server().port()));
    char buffer[4096];
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) state.SkipWithError("connect");
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::size_t total = 0;
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) total += static_cast<std::size_t>(n);
        ::close(fd);
        // The total includes the response head, so this is only a lower bound: a whole answer
        // always exceeds the 512 bytes of its body.
        if (total < 512) state.SkipWithError("short answer");
    }
}
BENCHMARK(BM_HttpBareSocketExchange)->UseRealTime();
