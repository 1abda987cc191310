#!/usr/bin/env python3
"""Peak memory of one browser form at the body bound, through the built proxy (run by hand).

Starts the proxy (the shipped default scripts, a fresh working and data directory, loopback only)
with bench/heap_peak.c preloaded, against the end-to-end tests' fake game server, with one logged-in
session, and warms it with a few small posts of the same form. Then, for each case, it sets the heap
peak back to the live bytes, posts the form once, waits for the work behind the answer (the page-load
row) and reads how far the peak rose above the live bytes before the post. The small form's rise is
what any post costs; the body's cost is the big form's rise less that, as a multiple of its size.
The resident size cannot show it: the allocator keeps freed memory for the next request.

    cc -O2 -shared -fPIC -o build/heap_peak.so bench/heap_peak.c -lpthread
    python3 bench/form_body_peak.py [--bytes 262144] [--rounds 5] [--shim build/heap_peak.so]

GRUMVALE_BINARY names the binary (default build/grumvale); GRUMVALE_SOURCE_DIR the source tree.
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("GRUMVALE_SOURCE_DIR", os.path.join(HERE, ".."))

import fakegame  # noqa: E402
import harness  # noqa: E402

BODY_BOUND = 256 * 1024  # kMaxRequestBodyBytes


class HeapPeak:
    """The live bytes and their peak as the preloaded counter reports them."""

    def __init__(self, path):
        self.path = path

    def read(self):
        while True:
            try:
                with open(self.path) as f:
                    live, peak = f.read().split()
                return int(live), int(peak)
            except (OSError, ValueError):
                time.sleep(0.002)

    def reset(self):
        open(self.path + ".reset", "w").close()
        harness.wait_until(lambda: not os.path.exists(self.path + ".reset"), 5.0, 0.002)
        time.sleep(0.01)  # one report after the reset
        return self.read()[0]

    def settled(self, before, slack):
        """The peak once the live bytes are back near where they were (the work behind the answer done)."""
        harness.wait_until(lambda: self.read()[0] <= before + slack, 5.0, 0.01)
        time.sleep(0.05)
        return self.read()[1]


def post(port, cookie, body):
    cookie_line = "Cookie: PHPSESSID=%s\r\n" % cookie if cookie else ""
    head = ("POST /account.php HTTP/1.1\r\nHost: localhost:%d\r\n%s"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
            % (port, cookie_line, len(body))).encode("latin-1")
    raw = harness.raw_request(port, head + body, 60.0)
    if not raw.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("unexpected answer: %r" % raw[:200])


def rise_kib(heap, port, cookie, body):
    """How far one post raises the heap's peak above the live bytes before it."""
    before = heap.reset()
    post(port, cookie, body)
    return (heap.settled(before, 64 * 1024) - before) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bytes", type=int, default=BODY_BOUND)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--shim", default=os.path.join(HERE, "..", "build", "heap_peak.so"))
    args = parser.parse_args()
    out = os.path.join(tempfile.mkdtemp(prefix="grumvale-heap-"), "peak")

    # One field, as a page posting to us would send it; and one of bytes that the form encoding
    # triples, the worst case for the request sent on to the game.
    cases = [
        ("one field of letters", b"note=" + b"n" * (args.bytes - 5)),
        ("one field of escapes", b"note=" + b"%FF" * ((args.bytes - 5) // 3)),
    ]
    small = b"note=n"
    with fakegame.FakeGame() as game:
        game.add_page("/account.php", "<html><body>account</body></html>")
        cookie = game.add_session()
        env = {"GRUMVALE_SERVER": game.url, "LD_PRELOAD": os.path.abspath(args.shim), "HEAP_PEAK_OUT": out}
        with harness.Proxy(env=env) as proxy:
            proxy.start().wait_ready(timeout=30.0)
            heap = HeapPeak(out)
            # Logged in, the intercept script sends the form on; without a cookie (what any page can make
            # the browser send) the page is fetched and run through the process-page script.
            for road, sid in (("logged in", cookie), ("no cookie", None)):
                for _ in range(3):
                    post(proxy.port, sid, small)
                print("%-10s case                   body KiB  rise KiB (max of %d)  small KiB  cost / body"
                      % (road, args.rounds))
                for name, body in cases:
                    rises, smalls = [], []
                    for _ in range(args.rounds):
                        smalls.append(rise_kib(heap, proxy.port, sid, small))
                        rises.append(rise_kib(heap, proxy.port, sid, body))
                        game.clear_requests()
                    rise, base = max(rises), max(smalls)
                    print("%-10s %-22s %9.0f  %9.0f            %9.0f  %10.2f"
                          % ("", name, len(body) / 1024, rise, base, (rise - base) * 1024 / len(body)), flush=True)


if __name__ == "__main__":
    main()
