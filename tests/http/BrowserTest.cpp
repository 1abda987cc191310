/*
 * Checks how a browser's request is read from a byte stream, how the answer is written back, and
 * how a request for the game server is built and given its target. Most reading tests flatten the
 * outcome to one string, so that a table row can hold input and expected result side by side, and
 * run each input through two in-memory connections that deliver it differently. Tests that depend
 * on time or on a closed peer use a socketpair instead. The test of the request's extent has no
 * expected values of its own: it takes the reader's behaviour on the same bytes as the measure.
 */
#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "base/Show.h"
#include "support/MemoryConnection.h"
#include "support/TestEnv.h"

using namespace grumvale;
using grumvale::test::MemoryWire;
using grumvale::test::memory_connection;

namespace {

// Turns either outcome into one comparable line. A failure keeps its kind and text, so a row
// checks both. A method outside the known ones is marked: "get / HTTP/1.1" gives "get(custom) / []
// ||", which shows that method names are matched by case.
std::string describe(const HttpResult<Request>& result) {
    if (!result.ok()) {
        // Whatever is neither Closed nor Parse is shown as "stream".
        const char* kind = result.failure().kind == HttpFailure::Kind::Closed  ? "closed"
                           : result.failure().kind == HttpFailure::Kind::Parse ? "parse"
                                                                                : "stream";
        return std::string("FAIL(") + kind + ") " + result.failure().text;
    }
    const Request& r = result.value();
    std::string out = r.method.text() + (r.method.kind == MethodKind::Custom ? "(custom) " : " ") + r.uri.text() + " [";
    // Headers come out in stored order with duplicates kept, so the expected strings also pin
    // order and repetition: two lengths show as "[Content-Length=3;Content-Length=5;]".
    for (const auto& [name, value] : r.headers) out += name + "=" + value + ";";
    // The bars show where the body starts and ends; an empty one is "||".
    return out + "] |" + r.body + "|";
}

// Writes a chunk size as the chunked format wants it, in hex without a prefix: 10000 gives "2710".
// The buffer has ample room, as a 64-bit size needs 16 digits and the closing null.
std::string to_hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// Reads the input whole and in one-byte pieces; both must give the same outcome, which is returned.
std::string read_both_ways(const std::string& input, const ReadLimits& limits = kBrowserRequestLimits) {
    // Reading uses up the bytes, so each way of delivery gets a connection of its own. The second
    // argument is the piece size, with 0 for no splitting.
    auto whole = memory_connection(input, 0);
    std::string first = describe(receiveHTTP(*whole, limits));
    auto split = memory_connection(input, 1);
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a string. The input is cut to 80 characters because some tests pass tens of thousands.
    EXPECT_EQ(describe(receiveHTTP(*split, limits)), first) << "split reading differs for " << input.substr(0, 80);
    return first;
}

}  // namespace

TEST(ReceiveHTTP, RequestLinesVersionsAndMethods) {
    struct Case {
        std::string input;
        std::string want;
    };
    // HTTP/1.1 and a missing version leave no trace in the result. Any other version text is kept
    // as an X-HTTP-Version header placed before the browser's own headers.
    const Case cases[] = {
        {"GET /main.php HTTP/1.1\r\nHost: x\r\n\r\n", "GET /main.php [Host=x;] ||"},
        {"GET /main.php HTTP/1.0\r\nHost: x\r\n\r\n", "GET /main.php [X-HTTP-Version=HTTP/1.0;Host=x;] ||"},
        {"GET /main.php\r\n\r\n", "GET /main.php [] ||"},
        {"get / HTTP/1.1\r\n\r\n", "get(custom) / [] ||"},
        {"BREW /pot HTTP/1.1\r\n\r\n", "BREW(custom) /pot [] ||"},
        {"\x01\x02 / HTTP/1.1\r\n\r\n", "\x01\x02(custom) / [] ||"},
        {"GET / HTTP/9.9x\r\n\r\n", "GET / [X-HTTP-Version=HTTP/9.9x;] ||"},
        {"GET http://game.example/x?y=1 HTTP/1.1\r\n\r\n", "GET http://game.example/x?y=1 [] ||"},
        // A blank inside the target splits it: the rest is taken for the version.
        {"GET /a b HTTP/1.1\r\n\r\n", "GET /a [X-HTTP-Version=b;] ||"},
        {"\r\n\n\r\nPOST /p HTTP/1.1\r\n\r\n", "POST /p [] ||"},
        {"GET\r\n\r\n", "FAIL(parse) parseRequestHead Request command line parse failure: GET"},
        {"GET /a%zz HTTP/1.1\r\n\r\n", "FAIL(parse) parseRequestHead Request command line parse failure: GET /a%zz HTTP/1.1"},
        {"GET <> HTTP/1.1\r\n\r\n", "FAIL(parse) parseRequestHead Request command line parse failure: GET <> HTTP/1.1"},
        {"", "FAIL(closed) Connection closed"},
        {"\r\n\r\n", "FAIL(closed) Connection closed"},
        {"   \r\nHost: x\r\n\r\n", "FAIL(closed) Connection closed"},
        // A head cut off by the close ends where the stream ends.
        {"GET / HTTP/1.1\r\nHost: x\r\n", "GET / [Host=x;] ||"},
        // ... and its last line, cut off before its line end, is still a head line: never dropped, never
        // taken for the body.
        {"GET / HTTP/1.1\r\nHost: x", "GET / [Host=x;] ||"},
        {"GET /only-a-line HTTP/1.1", "GET /only-a-line [] ||"},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nhello",
         "FAIL(parse) parseHeaders Unable to parse header: \"hello\""},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "FAIL(parse) parseHeaders Unable to parse header: \"no colon\""},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "FAIL(parse) parseHeaders Invalid character in header value: \"X: a\\rb\""},
        {"GET / HTTP/1.1\r\nuser-agent: UA\r\nX-Mine: 1\r\n\r\n", "GET / [User-Agent=UA;X-Mine=1;] ||"},
    };
    // EXPECT lets the remaining rows run after one fails; the input is printed to tell which row
    // it was.
    for (const auto& c : cases) EXPECT_EQ(read_both_ways(c.input), c.want) << c.input;
}

// Pins which header decides the body's length and what is reported when none can be worked out.
// Transfer-Encoding goes before Content-Length, the first of two Content-Length headers counts,
// and with neither header the body is empty even if bytes follow.
TEST(ReceiveHTTP, BodyFramingChoicesAndTheirFailureTexts) {
    struct Case {
        std::string headers;
        std::string body;
        std::string want;
    };
    // A length is read from its leading digits, so "12abc" takes 12 bytes, while a sign or a
    // letter in front is refused. A chunk size without a hex digit counts as zero and ends the
    // body. In the "SEE-THIS" row four bytes are taken and the rest of that line is passed over.
    const Case cases[] = {
        {"Content-Length: 5\r\n", "helloEXTRA", "[Content-Length=5;] |hello|"},
        {"Content-Length:   12abc\r\n", "0123456789abcdef", "[Content-Length=12abc;] |0123456789ab|"},
        {"Content-Length: abc\r\n", "x", "FAIL(parse) unrecognized Content-Length value abc"},
        {"Content-Length: -7\r\n", "x", "FAIL(parse) unrecognized Content-Length value -7"},
        {"Content-Length: +5\r\n", "hello", "FAIL(parse) unrecognized Content-Length value +5"},
        {"Content-Length: foo\r\n", "", "FAIL(parse) unrecognized Content-Length value foo"},
        {"Content-Length: 99999999999999999999\r\n", "",
         "FAIL(parse) receiveHTTP Request body larger than 262144 bytes"},
        {"Content-Length: 3\r\nContent-Length: 5\r\n", "hello", "[Content-Length=3;Content-Length=5;] |hel|"},
        {"Content-Length: 9\r\n", "short", "FAIL(closed) Connection closed"},
        {"", "ignored", "[] ||"},
        {"Transfer-Encoding: Chunked \r\n", "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Sum: 9\r\n\r\n",
         "[Transfer-Encoding=Chunked;X-Sum=9;] |Wikipedia|"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 1\r\n", "3\r\nabc\r\n0\r\n\r\n",
         "[Transfer-Encoding=chunked;Content-Length=1;] |abc|"},
        {"Transfer-Encoding: gzip\r\nContent-Length: 1\r\n", "x", "FAIL(parse) receiveHTTP Unknown Transfer-Encoding"},
        {"Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n", "FAIL(parse) receiveHTTP Unknown Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\n", "fffffffffffffffffffff\r\n",
         "FAIL(parse) receiveHTTP Chunk size too large: \"fffffffffffffffffffff\""},
        {"Transfer-Encoding: chunked\r\n", "zz\r\n\r\n", "[Transfer-Encoding=chunked;] ||"},
        {"Transfer-Encoding: chunked\r\n", "4\r\nSEE-THIS\r\n0\r\n\r\n", "[Transfer-Encoding=chunked;] |SEE-|"},
        {"Transfer-Encoding: chunked\r\n", "4\r\nWiki\r\n", "FAIL(closed) Connection closed"},
        {"Transfer-Encoding: chunked\r\n", "0\r\nBad trailer\r\n\r\n",
         "FAIL(parse) parseHeaders Unable to parse header: \"Bad trailer\""},
    };
    for (const auto& c : cases) {
        // Success rows leave out the request line, which is the same for all of them: "[] ||"
        // becomes "POST /p [] ||". A failure text has no such prefix and is compared as it stands.
        const std::string want = c.want.starts_with("FAIL") ? c.want : "POST /p " + c.want;
        // The blank line that ends the head is added here, so a row's headers must carry their own
        // line ends, and an empty string gives a head without headers.
        EXPECT_EQ(read_both_ways("POST /p HTTP/1.1\r\n" + c.headers + "\r\n" + c.body), want) << c.headers;
    }
}

TEST(ReceiveHTTP, BoundsOnHeadBodyAndTrailers) {
    const std::string head_flood = "GET / HTTP/1.1\r\n" + std::string(70000, 'h') + ": x\r\n\r\n";
    EXPECT_EQ(read_both_ways(head_flood), "FAIL(parse) receiveHTTP Request head larger than 65536 bytes");
    std::string blank_lines;
    // 40000 blank lines are 80000 bytes. They are skipped before the request line but still count
    // towards the head's bound; otherwise a client could send them without end.
    for (int i = 0; i < 40000; ++i) blank_lines += "\r\n";
    EXPECT_EQ(read_both_ways(blank_lines + "GET / HTTP/1.1\r\n\r\n"),
              "FAIL(parse) receiveHTTP Request head larger than 65536 bytes");
    std::string trailers;
    // Each line has 18 to 21 bytes, about 104000 in total, so the trailer passes 65536 although no
    // single line is long.
    for (int i = 0; i < 5000; ++i) trailers += "X-T" + std::to_string(i) + ": 0123456789\r\n";
    EXPECT_EQ(read_both_ways("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailers + "\r\n"),
              "FAIL(parse) receiveHTTP Trailer larger than 65536 bytes");
    // Head bound 1024, body bound 100. The first request announces 101 bytes and sends none, so
    // the refusal must come from the header alone; waiting for the body would end in "Connection
    // closed".
    const ReadLimits small{1024, 100};
    EXPECT_EQ(read_both_ways("POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", small),
              "FAIL(parse) receiveHTTP Request body larger than 100 bytes");
    // The bound applies to the sum of the chunks: hex 60 is 96 bytes, which fits, and 5 more make
    // 101. The failure names the chunk that crosses the bound, not the total.
    EXPECT_EQ(read_both_ways("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n60\r\n" + std::string(96, 'a') +
                                 "\r\n5\r\nabcde\r\n0\r\n\r\n",
                             small),
              "FAIL(parse) receiveHTTP Chunk size too large: \"5\"");
}

TEST(ReceiveHTTP, QuarterMillionOneByteChunks) {
    std::string body;
    // Six bytes for one byte of body: 250000 chunks carry 1250000 bytes of framing, well under the
    // 4 MiB allowed below, and the body itself stays under the usual 262144.
    for (int i = 0; i < 250000; ++i) body += "1\r\nz\r\n";
    // Delivered one byte at a time, so work that grew with the amount already read would show up
    // as a very slow test.
    auto conn = memory_connection("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n", 1);
    // Framing of five bytes a chunk is past the browser's own bound: the reader's cost per chunk is
    // what is measured here, so the bound is widened.
    auto request = receiveHTTP(*conn, ReadLimits{kMaxRequestHeadBytes, 4 * 1024 * 1024});
    ASSERT_TRUE(request.ok()) << request.failure().text;
    EXPECT_EQ(request.value().body, std::string(250000, 'z'));
}

TEST(ReceiveHTTP, ABrowserThatSendsNothingTimesOut) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Keeps the other end open until the test ends. If it were closed, the reader would see the
    // end of the stream and report a closed connection, not a timeout.
    Socket peer(fds[1]);
    auto conn = browser_connection(Socket(fds[0]), std::chrono::milliseconds(50));
    auto result = receiveHTTP(*conn);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), HttpFailure::stream("receiveHTTP no data for 50 ms"));
}

TEST(ReceiveHTTP, AClientThatTricklesHitsTheDeadlineOfTheWholeRequest) {
    // Each byte comes well within the wait limit; only the deadline of the whole request ends the read,
    // whether the head or the body trickles.
    struct Case {
        const char* name;
        std::string quick;  // sent at once
        std::string slow;   // then one byte every 10 ms
    };
    // 500 bytes at 10 ms each take at least 5 seconds, 25 times the deadline of 200 ms, so neither
    // request can be complete in time.
    const Case cases[] = {
        {"head", "GET / HTTP/1.1\r\nX-Slow: ", std::string(500, 'a') + "\r\n\r\n"},
        {"body", "POST / HTTP/1.1\r\nContent-Length: 500\r\n\r\n", std::string(500, 'b')},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Socket client(fds[1]);
        // The thread uses the row and the socket by reference, so it must be joined before this
        // round of the loop ends.
        std::thread trickle([&] {
            // Without MSG_NOSIGNAL, a send after the reader has closed its end would raise SIGPIPE
            // and kill the whole test program.
            if (::send(client.fd(), c.quick.data(), c.quick.size(), MSG_NOSIGNAL) < 0) return;
            for (char byte : c.slow) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (::send(client.fd(), &byte, 1, MSG_NOSIGNAL) < 0) return;  // the reader gave up
            }
        });
        // The limit for a single wait is 5 seconds against gaps of about 10 ms, which leaves the
        // deadline as what ends the read.
        auto conn = browser_connection(Socket(fds[0]), std::chrono::seconds(5));
        auto result = receiveHTTP(*conn, kBrowserRequestLimits, std::chrono::milliseconds(200));
        // Closing first makes the thread's next send fail, so the join returns soon and not after
        // the full 5 seconds. Both steps must stay ahead of the ASSERT below: it leaves the
        // function on failure, and destroying an unjoined thread terminates the program.
        conn->connClose();
        trickle.join();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.failure(), HttpFailure::stream("receiveHTTP request not complete within 200 ms")) << c.name;
    }
}

// Fields are counted by their separators, even when they are empty. The bound holds for a body
// with a length, a chunked body and the query of a GET alike.
TEST(ReceiveHTTP, AFormWithTooManyFieldsIsUnreadable) {
    const std::string fields(kMaxFormFields - 1, '&');  // exactly the bound: one field more than "&"s
    const std::string too_many = fields + "&";
    const std::string refused = "FAIL(parse) receiveHTTP Form with more than 10000 fields";
    auto post = [](const std::string& body) {
        // The length is taken from the body, so the framing is right and the field count alone
        // decides the outcome.
        return "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    EXPECT_TRUE(read_both_ways(post(fields)).starts_with("POST /p ["));
    EXPECT_EQ(read_both_ways(post(too_many)), refused);
    // The whole body goes in one chunk, which shows that the count is made on the decoded body and
    // does not depend on Content-Length.
    EXPECT_EQ(read_both_ways("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             to_hex(too_many.size()) + "\r\n" + too_many + "\r\n0\r\n\r\n"),
              refused);
    // About 10000 bytes of target stay far below the head's bound of 65536, so a refusal here can
    // come from the field count only.
    EXPECT_TRUE(read_both_ways("GET /p?" + fields + " HTTP/1.1\r\n\r\n").starts_with("GET /p?"));
    EXPECT_EQ(read_both_ways("GET /p?" + too_many + " HTTP/1.1\r\n\r\n"), refused);
}

TEST(ReceiveHTTP, OnlyAFormBodyIsRead) {
    // Any page may make the browser post text/plain or multipart to us; only a form body is decoded
    // as form fields later, so anything else is refused here.
    struct Case {
        std::string content_type;  // the header line, or empty for none
        std::string body;
        bool read;
    };
    const std::string refused = "FAIL(parse) receiveHTTP Request body is not a form: Content-Type ";
    // A missing Content-Type passes, but one that is present and empty does not. The type is
    // compared without regard to case, and parameters after ";" are ignored; it must match in
    // full, as the row ending in "urlencodedx" shows.
    const Case cases[] = {
        {"", "a=1", true},
        {"Content-Type: application/x-www-form-urlencoded\r\n", "a=1", true},
        {"Content-Type:  Application/X-WWW-Form-URLEncoded ; charset=UTF-8\r\n", "a=1", true},
        {"Content-Type: text/plain\r\n", "", true},  // no body, nothing to decode
        {"Content-Type: text/plain\r\n", "a=1", false},
        {"Content-Type: text/plain; charset=UTF-8\r\n", "a=1", false},
        {"Content-Type: multipart/form-data; boundary=x\r\n", "--x\r\n", false},
        {"Content-Type: application/json\r\n", "{}", false},
        {"Content-Type: application/x-www-form-urlencodedx\r\n", "a=1", false},
        {"Content-Type: \r\n", "a=1", false},
    };
    for (const auto& c : cases) {
        const std::string got = read_both_ways("POST /p HTTP/1.1\r\n" + c.content_type + "Content-Length: " +
                                               std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        if (c.read) {
            EXPECT_TRUE(got.starts_with("POST /p [")) << c.content_type << got;
        } else {
            // Compares the start only, because the reader's text goes on with the type that was
            // refused.
            EXPECT_TRUE(got.starts_with(refused)) << c.content_type << got;
        }
    }
}

TEST(ReceiveHTTP, AFormBodyAtTheBoundIsReadAndOneByteMoreIsNot) {
    // "a=" takes two bytes, so the body is exactly as long as the bound. It is a single field,
    // which keeps the field count out of play.
    const std::string at_bound = "a=" + std::string(kMaxRequestBodyBytes - 2, 'x');
    auto conn = memory_connection("POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(at_bound.size()) +
                                  "\r\n\r\n" + at_bound);
    auto request = receiveHTTP(*conn);
    ASSERT_TRUE(request.ok()) << request.failure().text;
    EXPECT_EQ(request.value().body, at_bound);
    EXPECT_EQ(read_both_ways("POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(at_bound.size() + 1) +
                             "\r\n\r\n" + at_bound + "y"),
              "FAIL(parse) receiveHTTP Request body larger than 262144 bytes");
}

namespace {

// Bytes that run out: a receive past them fails, where a socket would wait for more.
class RunsOut : public Transport {
public:
    explicit RunsOut(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t receive(char* buf, std::size_t capacity) override {
        // Throws on the first call with nothing left, which for empty input is the very first
        // call. The reader passes this text on in its failure, and reader_waits looks for exactly
        // that.
        if (pos_ == bytes_.size()) throw std::runtime_error("nothing more yet");
        std::size_t n = std::min(capacity, bytes_.size() - pos_);
        bytes_.copy(buf, n, pos_);
        pos_ += n;
        return n;
    }
    void send(std::string_view) override {}
    void close() noexcept override {}

private:
    std::string bytes_;
    // Number of bytes already handed out. It never passes the size of bytes_, so the subtraction
    // in receive cannot wrap around.
    std::size_t pos_ = 0;
};

// Whether the reader, given these bytes and no more yet, would wait for more.
bool reader_waits(const std::string& bytes, const ReadLimits& limits) {
    BufferedConnection conn(std::make_unique<RunsOut>(bytes));
    auto result = receiveHTTP(conn, limits);
    // Success and any other failure both mean that the reader has made up its mind. A parse error
    // on a bad length, for instance, counts as not waiting, even though the request is refused.
    return !result.ok() && result.failure() == HttpFailure::stream("receiveHTTP nothing more yet");
}

}  // namespace

// The extent must say "whole" exactly when the reader has all it will read: not sooner, or a reader
// would wait on a thread for a slow client; not later, or a request would wait in vain for bytes
// that never come. Each request is fed one byte more at a time and checked against the reader.
TEST(RequestExtent, WholeExactlyWhenTheReaderWaitsNoMore) {
    // Head bound 64, body bound 32, so that a row can cross either one with few bytes: a
    // Content-Length of 33, or a chunk of hex 21, which is also 33.
    const ReadLimits small{64, 32};
    // This head is 48 bytes long and stays within the bound of 64, so the chunked rows are decided
    // by what follows it.
    const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "\r\n\nGET / HTTP/1.1\nHost: x\n\nafter",  // empty lines before the head, bare line feeds
        "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloafter",
        "POST /a HTTP/1.1\r\nContent-Length:  0\r\n\r\n",
        "POST /a HTTP/1.1\r\nContent-Length: 33\r\n\r\n",  // past the body bound
        "POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n",
        "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        "G\r\nHost: x\r\n\r\n",                                        // no target
        "GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n",            // past the head bound
        chunked + "3\r\nabc\r\n2;x=1\r\nde\r\n0\r\nT: 1\r\n\r\nafter",
        chunked + "5\r\n0\r\n\r\n\r\n0\n\n",                          // the end's bytes inside a chunk
        chunked + "zz\r\n\n",                                             // no digit: the last chunk
        chunked + "21\r\n" + std::string(33, 'a') + "\r\n0\r\n\r\n",     // a chunk past the body bound
        chunked + "1;" + std::string(40, 'x') + "\r\na\r\n0\r\n\r\n",      // framing past its bound
        chunked + "1\r\na\r\n0\r\nT: " + std::string(70, 't') + "\r\n\r\n",  // trailer past the head bound
    };
    for (const std::string& request : requests) {
        // One extent lives through all prefixes of a request, while the reader starts afresh for
        // each. Anything the extent remembers between calls must therefore still agree with a
        // reading from the first byte.
        RequestExtent extent(small);
        // Starts with the empty prefix, where the reader must wait, and includes the full request.
        // Bytes such as "after" check that the answer stays "whole" once it has been reached.
        for (std::size_t n = 0; n <= request.size(); ++n) {
            const std::string prefix = request.substr(0, n);
            ASSERT_EQ(extent.whole(prefix), !reader_waits(prefix, small)) << show_string(prefix);
        }
        // Comparing alone would accept a row that both sides hold to be unfinished; this makes
        // sure that each row does reach its end. It also asks a second time with the same bytes.
        EXPECT_TRUE(extent.whole(request)) << show_string(request);
    }
}

TEST(RespondHTTP, WritesHeadAndBodyByteForByteInOneSend) {
    auto wire = std::make_shared<MemoryWire>();
    auto conn = memory_connection("", 0, wire);
    // The body is given with its length of 9, because it holds a null byte: built from the literal
    // alone, the string would stop after "<p>".
    Response response{200, "OK", {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                      std::string("<p>\0\xff</p>", 9)};
    respondHTTP(*conn, response);
    conn->connClose();
    // One send for head and body together. The text compared below also shows that no header is
    // added to those given, not even a Content-Length.
    ASSERT_EQ(wire->sends.size(), 1u);
    EXPECT_EQ(wire->sends[0], "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" +
                                  std::string("<p>\0\xff</p>", 9));
    EXPECT_TRUE(wire->closed);

    auto bare = std::make_shared<MemoryWire>();
    auto conn2 = memory_connection("", 0, bare);
    // With an empty reason the blank after the code stays, and with no headers the blank line
    // follows the status line directly.
    respondHTTP(*conn2, Response{503, "", {}, ""});
    EXPECT_EQ(bare->sends, std::vector<std::string>{"HTTP/1.1 503 \r\n\r\n"});
}

TEST(RespondHTTP, AFailedWriteIsIgnored) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    auto conn = browser_connection(Socket(fds[0]));
    // The other end is already closed, so writing this megabyte must fail. The failure may surface
    // neither as an exception nor as a SIGPIPE, which would end the test program.
    EXPECT_NO_THROW(respondHTTP(*conn, Response{200, "", {}, std::string(1 << 20, 'x')}));
    conn->connClose();
}

TEST(Sockets, NewTcpSocketHasKeepAlive) {
    Socket socket = newTcpSocket();
    // Starts at 0, so the 1 expected below has to come from the socket.
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
}

TEST(MakeRequest, GetWithCookieHasCookieThenUserAgentThenHost) {
    Uri uri = *parse_absolute_uri("http://game.example/main.php?x=1");
    // The last argument keeps the absolute URI in the request line, the form a proxy needs. With
    // false, as in the next test, only the path is left.
    auto [same, request] = make_request("ua/1", std::string("PHPSESSID=abc"), uri, std::nullopt, true);
    EXPECT_EQ(same, uri);
    EXPECT_EQ(request.method.kind, MethodKind::GET);
    EXPECT_EQ(request.headers,
              (HeaderList{{"Cookie", "PHPSESSID=abc"}, {"User-Agent", "ua/1"}, {"Host", "game.example"}}));
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(render_request_head(request),
              "GET http://game.example/main.php?x=1 HTTP/1.1\r\nCookie: PHPSESSID=abc\r\nUser-Agent: ua/1\r\n"
              "Host: game.example\r\n\r\n");
}

TEST(MakeRequest, FormParametersMakeAPostWithEncodedBody) {
    Uri uri = *parse_absolute_uri("http://game.example:8080/login.php");
    // The presence of form pairs is what turns the request into a POST. The blank in "x y" becomes
    // "+", and the length of 9 is that of the encoded "a=1&b=x+y". A port other than the default
    // also shows in Host.
    auto [same, request] = make_request("ua", std::nullopt, uri, FormPairs{{"a", "1"}, {"b", "x y"}}, true);
    EXPECT_EQ(request.method.kind, MethodKind::POST);
    EXPECT_EQ(request.body, "a=1&b=x+y");
    EXPECT_EQ(request.headers, (HeaderList{{"User-Agent", "ua"},
                                           {"Content-Type", "application/x-www-form-urlencoded"},
                                           {"Content-Length", "9"},
                                           {"Host", "game.example:8080"}}));
    auto [unused, direct] = make_request("ua", std::nullopt, uri, std::nullopt, false);
    EXPECT_EQ(direct.uri.text(), "/login.php");
}

TEST(PlainTarget, HostHeaderUriOrProxy) {
    auto request_for = [](const std::string& url) {
        return make_request("ua", std::nullopt, *parse_absolute_uri(url), std::nullopt, true).second;
    };
    // Joins host and port, so that one comparison covers both, including a port filled in by
    // default.
    auto target = [](const Request& r, std::optional<std::string> proxy) {
        UpstreamTarget t = plain_target(r, proxy);
        return t.host + ":" + std::to_string(t.port);
    };
    EXPECT_EQ(target(request_for("http://game.example/x"), std::nullopt), "game.example:80");
    EXPECT_EQ(target(request_for("http://game.example:8080/x"), std::nullopt), "game.example:8080");
    // An https URL still gets port 80 here, since this function picks targets for plain
    // connections whatever the scheme.
    EXPECT_EQ(target(request_for("https://game.example/x"), std::nullopt), "game.example:80");
    EXPECT_EQ(target(request_for("http://game.example/x"), "proxy.example:3128"), "proxy.example:3128");
    EXPECT_EQ(target(request_for("http://game.example/x"), "proxy.example"), "proxy.example:80");
    // The Host header is made from the same URL and would hide where the answer comes from. With
    // the headers cleared, host and port 81 must be taken from the request's URI.
    Request no_host_header = request_for("http://game.example:81/x");
    no_host_header.headers.clear();
    EXPECT_EQ(target(no_host_header, std::nullopt), "game.example:81");
    // A proxy setting that is present but empty is an error. It is not the same as std::nullopt,
    // which means a direct connection.
    EXPECT_THROW(plain_target(request_for("http://game.example/x"), ""), GrumvaleException);
    EXPECT_THROW(plain_target(request_for("http://game.example/x"), "bad host:1"), GrumvaleException);
}
