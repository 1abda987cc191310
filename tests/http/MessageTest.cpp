/*
 * Exercises the HTTP message layer without a network, from single reads on a buffered connection
 * up to a whole request and response. Scripted bytes are fed in through in-memory connections,
 * either record by record or cut into pieces of a chosen size, and a shared wire object counts
 * receives and keeps what was sent. The lower tests pin down that a failed read loses no input, on
 * which the response reader above can build. Most reader cases are tables whose outcome is
 * flattened into one string, so success and failure are compared in the same way.
 */
#include "http/Message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "http/Browser.h"
#include "http/Socket.h"
#include "support/MemoryConnection.h"
#include "support/TestEnv.h"

using namespace grumvale;
using grumvale::test::MemoryWire;
using grumvale::test::memory_connection;
using grumvale::test::record_connection;

namespace {

// Flattens an outcome so that a table can state it as one literal, such as "200 OK
// [Content-Length=5;] |hello|". The bars make an empty body visible as "||", and an empty reason
// leaves two spaces after the code.
std::string describe(const HttpResult<Response>& result) {
    if (!result.ok()) return "FAIL " + result.failure().text;
    const Response& r = result.value();
    std::string out = std::to_string(r.code) + " " + r.reason + " [";
    for (const auto& [name, value] : r.headers) out += name + "=" + value + ";";
    return out + "] |" + r.body + "|";
}

// Builds a request of any method and body, not just a GET. The Host header is set by hand, so the
// request can be rendered and sent as it is.
Request get_request(MethodKind kind = MethodKind::GET, std::string body = "") {
    Request request;
    request.uri = *parse_absolute_uri("http://game.example/x");
    request.method = Method{kind, {}};
    request.headers = {{"Host", "game.example"}};
    request.body = std::move(body);
    return request;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection operations

TEST(ConnectionOps, BlockOfZeroReceivesNothing) {
    auto wire = std::make_shared<MemoryWire>();
    auto conn = record_connection({"abc"}, wire);
    EXPECT_EQ(conn->connGetBlock(0), "");
    // A request for no bytes must not touch the transport. On a live connection a needless receive
    // could wait for data that is not due.
    EXPECT_EQ(wire->receives, 0u);
}

// The line ending is part of the returned line, so whoever parses it has to strip it.
TEST(ConnectionOps, LineKeepsItsCarriageReturnAndLeavesTheRestPending) {
    auto wire = std::make_shared<MemoryWire>();
    auto conn = record_connection({"abc\r\ndef"}, wire);
    EXPECT_EQ(conn->connGetLine(100), "abc\r\n");
    EXPECT_EQ(conn->connGetBlock(3), "def");
    EXPECT_EQ(wire->receives, 1u);  // "def" came from the pending input
}

TEST(ConnectionOps, LinesAndBlocksAreAssembledAcrossRecords) {
    // The breaks fall in awkward places on purpose: the carriage return ends one record and its
    // line feed starts the next, and the last record holds the end of a line together with the
    // start of what follows.
    auto conn = record_connection({"ab", "c\r", "\nde", "fg", "hi\nrest"});
    EXPECT_EQ(conn->connGetLine(100), "abc\r\n");
    EXPECT_EQ(conn->connGetBlock(4), "defg");
    EXPECT_EQ(conn->connGetLine(100), "hi\n");
    EXPECT_EQ(conn->connGetContents(100), "rest");
}

TEST(ConnectionOps, AFailedOperationConsumesNothingAndLosesNothing) {
    auto conn = record_connection({"abc", "de", "f"});
    // Takes four of the five bytes in "abc" and "de", which leaves "e" pending for the failing
    // calls below.
    EXPECT_EQ(conn->connGetBlock(4), "abcd");
    // The line never ends: the operation fails, and both the "e" that was pending and the "f" that it
    // received are there for the next operation.
    EXPECT_THROW(conn->connGetLine(100), HttpFailureError);
    // Written as try and catch because the failure value is compared too, not just the exception
    // type. Three bytes are wanted where two remain.
    try {
        conn->connGetBlock(3);
        FAIL() << "expected the end of the stream";
    } catch (const HttpFailureError& e) {
        EXPECT_EQ(e.failure(), HttpFailure::closed());
    }
    // Both bytes are still there after two failed operations, one looking for a line and one for a
    // block.
    EXPECT_EQ(conn->connGetBlock(2), "ef");
}

// A transport that fails one receive in the middle of its records (a time-out), then goes on.
class FailingOnceTransport : public Transport {
public:
    // fail_at counts receive calls from zero, so 2 makes the third call fail.
    FailingOnceTransport(std::vector<std::string> records, std::size_t fail_at)
        : records_(std::move(records)), fail_at_(fail_at) {}
    std::size_t receive(char* buf, std::size_t capacity) override {
        // The counter moves on even when the call throws, so the failure happens once. next_ is
        // left alone, so the record that was due arrives with the following call.
        if (calls_++ == fail_at_) throw TimeoutError("no data for 1 ms");
        // Zero bytes stand for the end of the stream.
        if (next_ == records_.size()) return 0;
        const std::string& record = records_[next_++];
        EXPECT_LE(record.size(), capacity);
        std::copy(record.begin(), record.end(), buf);
        return record.size();
    }
    void send(std::string_view) override {}
    void close() noexcept override {}

private:
    std::vector<std::string> records_;
    std::size_t fail_at_;
    std::size_t calls_ = 0;
    std::size_t next_ = 0;
};

TEST(ConnectionOps, ATransportFailureConsumesNothingOfAnyOperation) {
    struct Case {
        const char* name;
        // Takes the connection as a parameter, so the same operation can be run twice on one
        // connection: once into the failure and once after it.
        std::function<std::string(ConnFunctionsBundle&)> op;
        std::string want;
    };
    const Case cases[] = {
        {"line", [](ConnFunctionsBundle& c) { return c.connGetLine(100); }, "12345\n"},
        {"block", [](ConnFunctionsBundle& c) { return c.connGetBlock(6); }, "12345\n"},
        {"contents", [](ConnFunctionsBundle& c) { return c.connGetContents(100); }, "12345\nrest"},
    };
    for (const auto& c : cases) {
        // "12" is pending from an earlier operation, "34" arrives, then the receive fails.
        BufferedConnection conn(std::make_unique<FailingOnceTransport>(
            std::vector<std::string>{"a\n12", "34", "5\n", "rest"}, 2));
        // Uses up the first receive and leaves "12" pending. The operation under test then gets
        // "34", meets the failure on the third receive, and when repeated must return all of
        // "12345" from the start.
        EXPECT_EQ(conn.connGetLine(100), "a\n");
        EXPECT_THROW(c.op(conn), TimeoutError) << c.name;
        EXPECT_EQ(c.op(conn), c.want) << c.name;
    }
}

TEST(ConnectionOps, ManyLinesThenALargeBlockFromOneBuffer) {
    // Lines hand out the front of a large receive, then a block longer than the rest of it takes the
    // buffer itself: the bytes stay in order however the buffer is reused.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i) + "\n";
    std::string block;
    // The repeating alphabet makes lost, doubled or swapped bytes show up in the comparison, which
    // a block of one repeated letter would hide.
    for (int i = 0; i < 200000; ++i) block.push_back(static_cast<char>('a' + i % 26));
    const std::string all = lines + block + "tail\n";
    // Piece 0 delivers the input whole. The other sizes cut it at points that do not line up with
    // the lines or with the start of the block.
    for (std::size_t piece : {0, 4096, 65537}) {
        auto conn = memory_connection(all, piece);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(conn->connGetLine(100), "line " + std::to_string(i) + "\n");
        EXPECT_EQ(conn->connGetBlock(block.size()), block) << piece;
        EXPECT_EQ(conn->connGetLine(100), "tail\n") << piece;
        // At the end of the stream, reading the remaining contents gives an empty string and is
        // not an error.
        EXPECT_EQ(conn->connGetContents(100), "") << piece;
    }
}

// Limits are inclusive and count the line feed. "abcdefgh\n" is nine bytes, so a limit of 5 fails
// and 9 succeeds. Ten bytes of contents likewise fail at 9 and pass at 10. The successful second
// call shows that the refused one left its input in place.
TEST(ConnectionOps, LimitsFailWithoutConsuming) {
    auto conn = record_connection({"abc", "defgh\n"});
    EXPECT_THROW(conn->connGetLine(5), LimitExceeded);
    EXPECT_EQ(conn->connGetLine(9), "abcdefgh\n");
    auto contents = record_connection({"01234", "56789"});
    EXPECT_THROW(contents->connGetContents(9), LimitExceeded);
    EXPECT_EQ(contents->connGetContents(10), "0123456789");
}

TEST(ConnectionOps, PutsLeaveTogetherInOneSendOnFlush) {
    auto wire = std::make_shared<MemoryWire>();
    auto conn = record_connection({}, wire);
    conn->connPut("one ");
    conn->connPut("two");
    // Nothing reaches the transport until the flush, which is what lets a request head and its
    // body leave in a single send.
    EXPECT_TRUE(wire->sends.empty());
    conn->connFlush();
    conn->connPut("three");
    conn->connFlush();
    EXPECT_EQ(wire->sends, (std::vector<std::string>{"one two", "three"}));
}

// ---------------------------------------------------------------------------------------------
// Headers

TEST(HeaderNames, KnownNamesTakeTheirStandardSpellingOthersStayAsReceived) {
    // Lookup ignores case and returns the fixed spelling, including irregular ones such as ETag
    // and TE. A name outside the known set comes back untouched, whether it was written in lower
    // or mixed case.
    const std::pair<const char*, const char*> cases[] = {
        {"content-length", "Content-Length"}, {"SET-COOKIE", "Set-Cookie"}, {"location", "Location"},
        {"etag", "ETag"},                     {"www-authenticate", "WWW-Authenticate"}, {"te", "TE"},
        {"x-custom", "x-custom"},             {"X-HTTP-Version", "X-HTTP-Version"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(standard_header_name(in), want) << in;
}

TEST(HeaderParser, ValuesFoldsAndBadLines) {
    struct Case {
        std::vector<std::string> lines;
        std::string want;
    };
    // Renders headers in the same style as describe(), so one expected string covers both parsed
    // lists and failures.
    auto show = [](const HttpResult<HeaderList>& r) {
        if (!r.ok()) return "FAIL " + r.failure().text;
        std::string out;
        for (const auto& [n, v] : r.value()) out += n + "=" + v + ";";
        return out;
    };
    // The empty line ends the headers, and what follows it is ignored. A continuation is joined to
    // the value by one space however much white space it starts with, and a value of blanks alone
    // becomes empty. Bad characters are escaped in the error text. The last case passes its length
    // of 10 explicitly, because a plain C string would end at the embedded NUL.
    const Case cases[] = {
        {{"content-type:  text/html \r\n", "X-A:b\n", "\r\n", "Ignored: after the end\r\n"},
         "Content-Type=text/html;X-A=b;"},
        {{"X-A: one\r\n", "  two\r\n", "\t three\r\n"}, "X-A=one two three;"},
        {{"X-A:" + std::string(2000, ' ') + "\r\n", std::string(2000, ' ') + "\r\n"}, "X-A=;"},
        {{"  fold first\r\n"}, "FAIL parseHeaders Continuation line without a header: \"  fold first\""},
        {{"garbage\r\n"}, "FAIL parseHeaders Unable to parse header: \"garbage\""},
        {{": no name\r\n"}, "FAIL parseHeaders Unable to parse header: \": no name\""},
        {{"Bad Name: x\r\n"}, "FAIL parseHeaders Unable to parse header: \"Bad Name: x\""},
        {{"X-A: a\rb\r\n"}, "FAIL parseHeaders Invalid character in header value: \"X-A: a\\rb\""},
        {{std::string("X-A: a\0b\r\n", 10)}, "FAIL parseHeaders Invalid character in header value: \"X-A: a\\NULb\""},
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse_headers(c.lines)), c.want) << c.want;
}

TEST(Normalizer, AddsHostSetsCloseAndChoosesTheRequestTarget) {
    Request request = get_request();
    // Has no path, a port, a query and a fragment. The target gains a "/" before the query, the
    // fragment is dropped, and the port is carried into the Host header.
    request.uri = *parse_absolute_uri("http://game.example:8080?q=1#frag");
    // Two Connection headers in different case. Asking for close replaces the first where it
    // stands and removes the second, so the rendered head has just one.
    request.headers = {{"connection", "keep-alive"}, {"User-Agent", "ua"}, {"Connection", "upgrade"}};
    Request proxied = normalize_request(request, {.close = true, .for_proxy = true});
    EXPECT_EQ(render_request_head(proxied),
              "GET http://game.example:8080/?q=1 HTTP/1.1\r\nConnection: close\r\nUser-Agent: ua\r\n"
              "Host: game.example:8080\r\n\r\n");
    // With default options the headers are kept as given, Host is appended, and the target is
    // reduced to path and query.
    Request direct = normalize_request(request, {});
    EXPECT_EQ(render_request_head(direct),
              "GET /?q=1 HTTP/1.1\r\nconnection: keep-alive\r\nUser-Agent: ua\r\nConnection: upgrade\r\n"
              "Host: game.example:8080\r\n\r\n");
    // A Host already present under any spelling tried here is respected: it is neither replaced by
    // the URI's host nor joined by a second one.
    request.headers = {{"host", "other.example"}};
    EXPECT_EQ(normalize_request(request, {}).headers, (HeaderList{{"host", "other.example"}}));
}

TEST(StatusClassification, ByCodeAndMethod) {
    const Method get{MethodKind::GET, {}}, head{MethodKind::HEAD, {}};
    EXPECT_EQ(classify_status(100, get), ResponseKind::Continue);
    EXPECT_EQ(classify_status(199, get), ResponseKind::Continue);
    // These codes end the response at its head. 101 belongs here although it lies in the range of
    // the interim answers tested above.
    for (int code : {101, 204, 205, 304, 305}) EXPECT_EQ(classify_status(code, get), ResponseKind::Done) << code;
    EXPECT_EQ(classify_status(417, get), ResponseKind::Retry);
    // The same code leads to a body for GET and to none for HEAD, which is why the method is
    // needed to classify a response.
    for (int code : {200, 302, 404, 599}) {
        EXPECT_EQ(classify_status(code, get), ResponseKind::BodyFollows) << code;
        EXPECT_EQ(classify_status(code, head), ResponseKind::Done) << code;
    }
    // 99 and 600 sit just outside the accepted range of 100 to 599.
    for (int code : {0, 99, 600, 999}) EXPECT_EQ(classify_status(code, get), ResponseKind::Invalid) << code;
}

// ---------------------------------------------------------------------------------------------
// Response reading: every case whole and in one-byte pieces, with the same outcome.

TEST(ResponseReader, FramingsAndTheirFailures) {
    struct Case {
        std::string input;
        std::string want;
        // Defaults to GET, so just the HEAD case has to name its method.
        MethodKind method = MethodKind::GET;
    };
    // Transfer-Encoding is examined before Content-Length, so an unknown coding fails even where a
    // usable length is present. A length must consist of digits that fit the number type: a sign,
    // trailing letters and a 20-digit value are all refused. Bytes beyond the announced length,
    // like "EXTRA", are left out of the body, and lines ending in a bare line feed are accepted.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "200 OK [Content-Length=5;] |hello|"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\n"
         "X-Trailer: t\r\n\r\n",
         "200 OK [Transfer-Encoding=chunked;] |Wikipedia|"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "200 OK [Transfer-Encoding=Chunked;] |abc|"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
         "FAIL switchResponse Unknown Transfer-Encoding"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
         "FAIL switchResponse Unknown Transfer-Encoding"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n0123456789ab", "FAIL unrecognized content-length value 12abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -7\r\n\r\n", "FAIL unrecognized content-length value -7"},
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", "FAIL unrecognized content-length value +5"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "FAIL unrecognized content-length value 99999999999999999999"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello",
         "200 OK [Content-Length=2;Content-Length=5;] |he|"},
        {"HTTP/1.1 200 OK\r\nX: y\r\n\r\nto the end", "200 OK [X=y;] |to the end|"},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "204 No Content [Content-Length=5;] ||"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 OK [Content-Length=5;] ||", MethodKind::HEAD},
        {"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "200 OK [Content-Length=2;] |hi|"},
        {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nhi", "200  [Content-Length=2;] |hi|"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
         "201 Created [Content-Length=1;] |x|"},
        {"HTTP/1.1 600 Odd\r\n\r\n", "FAIL Invalid response: Unexpected status code 600"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "FAIL parseResponseHead Invalid status line: \"HTTP/1.1 2x0 OK\""},
        {"garbage\r\n\r\n", "FAIL parseResponseHead Invalid status line: \"garbage\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "FAIL Connection closed"},
        {"", "FAIL Connection closed"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFF\r\n",
         "FAIL switchResponse Chunk size too large: \"FFFFFFFFFFFFFFFFFFFFFFFF\""},
        // A size line that starts with no digit counts as the last chunk.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n\r\n",
         "200 OK [Transfer-Encoding=chunked;] |abc|"},
        // The line after a chunk is dropped whatever it holds.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nSEE-THIS\r\n0\r\n\r\n",
         "200 OK [Transfer-Encoding=chunked;] |SEE-|"},
    };
    for (const auto& c : cases) {
        Request request = get_request(c.method);
        // Piece 0 gives the whole input in one go and piece 1 a single byte per receive. Each
        // needs a new connection, as the exchange consumes its input.
        for (std::size_t piece : {0, 1}) {
            auto conn = memory_connection(c.input, piece);
            EXPECT_EQ(describe(http_exchange(*conn, request)), c.want) << c.input << " piece " << piece;
        }
    }
}

TEST(ResponseReader, BoundsOnHeadsBodiesTrailersAndInterimAnswers) {
    // Bounds of 256 bytes for the head and 1024 for the body, low enough for short inputs to cross
    // them.
    const ReadLimits small{256, 1024};
    struct Case {
        std::string input;
        std::string want;
        bool body_bound;  // the failure is marked as the body's bound
    };
    std::string many_chunks;
    // Chunk sizes are hexadecimal, so "64" means 100 bytes. Ten chunks make 1000 bytes and fit in
    // 1024, and the eleventh would bring the total to 1100, so it is the one refused.
    for (int i = 0; i < 11; ++i) many_chunks += "64\r\n" + std::string(100, 'c') + "\r\n";
    std::string interims;
    // The comparison with <= gives one interim answer more than the allowed number, enough to
    // cross the bound.
    for (int i = 0; i <= kMaxInterimResponses; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
    // Sizes are judged before the data is read: a length of 1025, or a chunk size of 401 in
    // hexadecimal, which is also 1025, fails with no body present at all. Chunk extensions have a
    // bound of their own, so a one-byte chunk with a 2000-byte extension fails too. Trailers fall
    // under the head's bound and are not marked as a body failure.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nX: " + std::string(300, 'a') + "\r\n\r\n", "FAIL readHeadLines Response head larger than 256 bytes",
         false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n", "FAIL switchResponse Response body larger than 1024 bytes", true},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'b'), "FAIL switchResponse Response body larger than 1024 bytes", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n",
         "FAIL switchResponse Chunk size too large: \"401\"", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + many_chunks + "0\r\n\r\n",
         "FAIL switchResponse Chunk size too large: \"64\"", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e') + "\r\nx\r\n0\r\n\r\n",
         "FAIL switchResponse Chunked framing larger than 1024 bytes", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(300, 'T') + ": x\r\n\r\n",
         "FAIL switchResponse Trailer larger than 256 bytes", false},
        {interims + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "FAIL switchResponse More than 16 interim responses",
         false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {0, 1}) {
            auto wire = std::make_shared<MemoryWire>();
            auto conn = memory_connection(c.input, piece, wire);
            const HttpResult<Response> result = http_exchange(*conn, get_request(), small);
            EXPECT_EQ(describe(result), c.want) << c.input.substr(0, 80);
            EXPECT_EQ(!result.ok() && result.failure().body_too_large, c.body_bound) << c.input.substr(0, 80);
            // Nothing past a bound is read: a whole head bound, twice the body bound and the trailers.
            if (piece == 1) {
                EXPECT_LE(wire->bytes_received, 3 * small.head + 2 * small.body + 64);
            }
        }
    }
}

TEST(ResponseReader, InterimAnswerDoesNotSendTheBodyAgainButARetrySendsOnce) {
    Request post = get_request(MethodKind::POST, "a=1");
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
        auto wire = std::make_shared<MemoryWire>();
        auto conn = memory_connection("HTTP/1.1 100 Continue\r\n\r\n" + ok, 0, wire);
        EXPECT_EQ(http_exchange(*conn, post).value().body, "ok");
        ASSERT_EQ(wire->sends.size(), 1u);
        // Head and body went out together in the one send, so the interim answer had nothing left
        // to trigger.
        EXPECT_EQ(wire->sends[0], render_request_head(post) + "a=1");
    }
    {
        // Started with the body not yet sent, the interim answer sends it exactly once.
        auto wire = std::make_shared<MemoryWire>();
        auto conn = memory_connection("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok, 0, wire);
        auto head = read_response_head(*conn, 1000);
        // The first 100 has already been read as the head, and the false argument says that the
        // body is still unsent. That answer triggers the body, and the second 100 must not send it
        // again. The request head is absent from the sends because this call starts after the
        // point where it would be written.
        EXPECT_EQ(switch_response(*conn, true, false, head, post).value().code, 200);
        EXPECT_EQ(wire->sends, std::vector<std::string>{"a=1"});
    }
    // The explicit zero length marks where this answer ends, so the head of the next one can be
    // found on the same connection.
    const std::string expectation_failed = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
    {
        auto wire = std::make_shared<MemoryWire>();
        auto conn = memory_connection(expectation_failed + ok, 0, wire);
        EXPECT_EQ(http_exchange(*conn, post).value().code, 200);
        EXPECT_EQ(wire->sends.size(), 2u);
        // The retry repeats head and body byte for byte.
        EXPECT_EQ(wire->sends[1], wire->sends[0]);
    }
    {
        // A second 417 is the answer.
        auto wire = std::make_shared<MemoryWire>();
        // A 200 is waiting behind the second 417, so a reader that retried more than once would
        // return it. Two sends and a code of 417 show that it stopped.
        auto conn = memory_connection(expectation_failed + expectation_failed + ok, 0, wire);
        EXPECT_EQ(http_exchange(*conn, post).value().code, 417);
        EXPECT_EQ(wire->sends.size(), 2u);
    }
}

TEST(ResponseReader, WarnsBeforeReadingToTheCloseOnlyWhenAsked) {
    for (bool warn : {true, false}) {
        test::CaptureStdout out;
        // Neither a length nor a transfer coding, so the body runs to the end of the stream. The
        // body is the same with and without the warning; the option changes the output alone.
        auto conn = memory_connection("HTTP/1.1 200 OK\r\n\r\nbody");
        auto head = read_response_head(*conn, 1000);
        SwitchOptions options;
        options.warn_without_length = warn;
        EXPECT_EQ(switch_response(*conn, true, true, head, get_request(), options).value().body, "body");
        EXPECT_EQ(out.lines(), warn ? std::vector<std::string>{"WARNING! No content-length header!"}
                                    : std::vector<std::string>{});
    }
}
