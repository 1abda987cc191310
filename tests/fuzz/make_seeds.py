#!/usr/bin/env python3
"""Writes the seed corpora of the HTTP reader fuzz targets: valid messages and the hostile inputs a
browser, a broken server or an attacker may send. Run from anywhere; it rewrites tests/fuzz/seeds/."""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


def write(corpus, name, data):
    folder = os.path.join(HERE, "seeds", corpus)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def framing_cases(head):
    """Body framings shared by requests and responses; head is the start line plus CR LF."""
    one_byte_chunks = b"1\r\nz\r\n" * 250000
    trailer_flood = b"".join(b"X-T%d: 0123456789\r\n" % i for i in range(8000))
    return {
        "content_length": head + b"Content-Length: 5\r\n\r\nhello",
        "cl_foo": head + b"Content-Length: foo\r\n\r\nx",
        "cl_minus7": head + b"Content-Length: -7\r\n\r\nx",
        "cl_plus5": head + b"Content-Length: +5\r\n\r\nhello",
        "cl_huge": head + b"Content-Length: 99999999999999999999\r\n\r\n",
        "cl_12abc": head + b"Content-Length: 12abc\r\n\r\n0123456789abcdef",
        "cl_two": head + b"Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
        "cl_short": head + b"Content-Length: 50\r\n\r\nnot fifty",
        "te_with_cl": head + b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "te_chunked_chunked": head + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
        "te_gzip": head + b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxx",
        "te_capital_blank": head + b"Transfer-Encoding: Chunked \r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
        "chunked_ext_trailers": head + b"Transfer-Encoding: chunked\r\n\r\n4;a=b\r\nWiki\r\n5;c\r\npedia\r\n0\r\n"
        b"X-Trailer: t\r\nX-More: u\r\n\r\n",
        "chunk_nonhex": head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
        "chunk_overflow": head + b"Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\nx\r\n0\r\n\r\n",
        "chunk_runaway": head + b"Transfer-Encoding: chunked\r\n\r\n4\r\nSEE-THIS\r\n0\r\n\r\n",
        "chunk_cut": head + b"Transfer-Encoding: chunked\r\n\r\n10\r\nshort",
        "chunks_250000": head + b"Transfer-Encoding: chunked\r\n\r\n" + one_byte_chunks + b"0\r\n\r\n",
        "trailer_flood": head + b"Transfer-Encoding: chunked\r\n\r\n0\r\n" + trailer_flood + b"\r\n",
        "cr_in_value": head + b"X-A: a\rb\r\nContent-Length: 0\r\n\r\n",
        "nul_in_value": head + b"X-A: a\x00b\r\nContent-Length: 0\r\n\r\n",
        "bare_lf": head.replace(b"\r\n", b"\n") + b"X-A: b\nContent-Length: 2\n\nhi",
        "obs_fold": head + b"X-A: one\r\n two\r\n\tthree\r\nContent-Length: 0\r\n\r\n",
        "blank_header_2000": head + b"X-A:" + b" " * 2000 + b"\r\n" + b" " * 2000 + b"\r\n\r\n",
        "no_colon": head + b"garbage line\r\n\r\n",
        "oversized_head": head + b"X-Big: " + b"h" * 300000 + b"\r\n\r\n",
        "many_headers": head + b"".join(b"H%d: v\r\n" % i for i in range(10000)) + b"\r\n",
    }


def requests():
    for name, data in framing_cases(b"POST /p HTTP/1.1\r\n").items():
        write("request_reader", name, data)
    cases = {
        "get": b"GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=abc\r\n\r\n",
        "http10": b"GET /main.php HTTP/1.0\r\n\r\n",
        "no_version": b"GET /main.php\r\n\r\n",
        "absolute_target": b"GET http://game.example/x?y=1 HTTP/1.1\r\n\r\n",
        "space_in_target": b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",
        "garbage_method": b"\x00\xffG\x7fT / HTTP/1.1\r\n\r\n",
        "lower_method": b"get / HTTP/1.1\r\n\r\n",
        "garbage_version": b"GET / HTTQ/\x00\xff\r\n\r\n",
        "one_word": b"GET\r\n\r\n",
        "bad_uri": b"GET /a%zz<> HTTP/1.1\r\n\r\n",
        "leading_blank_lines": b"\r\n\n\r\nGET / HTTP/1.1\r\n\r\n",
        "only_blank_lines": b"\r\n" * 40000,
        "empty": b"",
        "cut_head": b"GET / HTTP/1.1\r\nHost: x",
        # The stream ends inside a header line after a Content-Length: found by the fuzzer.
        "cut_line_then_body": b"POST /login.php HTTP/1.1\r\nContent-Length: 2 v\r\nH8061: v\r\nH806\x1c\x1c\x1cassword=%41",
        "post_no_length": b"POST /p HTTP/1.1\r\n\r\nignored",
        "form_post": b"POST /login.php HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: 21\r\n\r\nname=a+b&password=%41",
        # One form field past the bound, in the body and in the query.
        "form_field_flood": b"POST /p HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + b"&" * 10000,
        "query_field_flood": b"GET /p?" + b"&" * 10000 + b" HTTP/1.1\r\n\r\n",
    }
    for name, data in cases.items():
        write("request_reader", name, data)


def responses():
    for name, data in framing_cases(b"HTTP/1.1 200 OK\r\n").items():
        write("response_reader", name, data)
    cases = {
        "close_delimited": b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nto the end",
        "no_content": b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
        "not_modified": b"HTTP/1.1 304 Not Modified\r\n\r\n",
        "continue_then_ok": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "continue_flood": b"HTTP/1.1 100 Continue\r\n\r\n" * 100 + b"HTTP/1.1 200 OK\r\n\r\n",
        "expectation_failed_twice": b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n" * 2
        + b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "redirect": b"HTTP/1.1 302 Found\r\nLocation: /login.php\r\nSet-Cookie: PHPSESSID=x; path=/\r\n"
        b"Set-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
        "invalid_code": b"HTTP/1.1 600 Odd\r\n\r\n",
        "code_000": b"HTTP/1.1 000 Zero\r\n\r\n",
        "no_reason": b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
        "garbage_status": b"SPDY/9 2x0 ??\r\n\r\n",
        "empty": b"",
        "head_cut": b"HTTP/1.1 200 OK\r\nContent-Le",
    }
    for name, data in cases.items():
        write("response_reader", name, data)


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "seeds"), ignore_errors=True)
    requests()
    responses()
