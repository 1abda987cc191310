#!/usr/bin/env python3
"""Memory over a day of play: drives page loads through the built proxy and records its resident size.

Starts the proxy (the shipped default scripts, a fresh working and data directory, loopback only)
against the end-to-end tests' fake game server with several logged-in sessions, and lets one client
per session load a 40 KiB game page again and again, one request per connection, until the total
reaches PAGES. The proxy's VmRSS is read after WARM pages and after PAGES pages (and at every tenth
of the way, for the curve); the run fails when the last figure is more than LIMIT above the first.

    python3 bench/rss_growth.py [--pages 100000] [--warm 10000] [--clients 4] [--limit 0.05]

GRUMVALE_BINARY names the binary (default build/grumvale); GRUMVALE_SOURCE_DIR the source tree.
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("GRUMVALE_SOURCE_DIR", os.path.join(HERE, ".."))

import fakegame  # noqa: E402
import harness  # noqa: E402

PAGE_BYTES = 40 * 1024
REQUEST_TIMEOUT = 60.0
CLEAR_EVERY = 2000  # the fake game keeps every request it saw; forget them now and then


def game_page():
    row = '<tr><td><a href="inv_use.php?which=%d">item %d</a></td><td>%d</td></tr>\n'
    body, n = ["<html><body><table>\n"], 0
    size = len(body[0])
    while size < PAGE_BYTES - 40:
        line = row % (n, n, n * 7)
        body.append(line)
        size += len(line)
        n += 1
    body.append("</table></body></html>\n")
    return "".join(body)


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def load_page(port, cookie):
    request = ("GET /main.php HTTP/1.1\r\nHost: localhost:%d\r\nCookie: PHPSESSID=%s\r\n"
               "Connection: close\r\n\r\n" % (port, cookie)).encode("latin-1")
    raw = harness.raw_request(port, request, REQUEST_TIMEOUT)
    if not raw.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("unexpected answer: %r" % raw[:200])
    return len(raw)


class Counter:
    """Hands out page numbers to the clients and wakes the recorder at the marks."""

    def __init__(self, total):
        self.total = total
        self.done = 0
        self.issued = 0
        self.failure = None
        self.cond = threading.Condition()

    def next(self):
        with self.cond:
            if self.failure or self.issued >= self.total:
                return False
            self.issued += 1
            return True

    def finished_one(self):
        with self.cond:
            self.done += 1
            self.cond.notify_all()

    def fail(self, error):
        with self.cond:
            self.failure = error
            self.cond.notify_all()

    def wait_for(self, n):
        with self.cond:
            self.cond.wait_for(lambda: self.done >= n or self.failure)
            if self.failure:
                raise RuntimeError("a client failed: %s" % self.failure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=100000)
    parser.add_argument("--warm", type=int, default=10000)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--limit", type=float, default=0.05)
    args = parser.parse_args()

    marks = sorted({args.warm} | {args.pages * k // 10 for k in range(1, 11)})
    with fakegame.FakeGame() as game:
        game.add_page("/main.php", game_page())
        sessions = [game.add_session(name="Tester%d" % i) for i in range(args.clients)]
        with harness.Proxy(env={"GRUMVALE_SERVER": game.url}) as proxy:
            proxy.start().wait_ready(timeout=30.0)
            pid = proxy.process.pid
            counter = Counter(args.pages)

            def client(cookie):
                try:
                    while counter.next():
                        load_page(proxy.port, cookie)
                        counter.finished_one()
                except Exception as e:  # noqa: BLE001 - reported by the recorder
                    counter.fail(repr(e))

            workers = [threading.Thread(target=client, args=(sid,), daemon=True) for sid in sessions]
            start = time.monotonic()
            for w in workers:
                w.start()
            figures = {}
            cleared = 0
            print("pages      RSS KiB  threads  pages/s", flush=True)
            for mark in marks:
                while cleared + CLEAR_EVERY <= mark:
                    counter.wait_for(cleared + CLEAR_EVERY)
                    game.clear_requests()
                    cleared += CLEAR_EVERY
                counter.wait_for(mark)
                figures[mark] = vm_rss_kib(pid)
                rate = mark / (time.monotonic() - start)
                print("%7d  %9d  %7d  %7.0f" % (mark, figures[mark], threads_of(pid), rate), flush=True)
            for w in workers:
                w.join()

    first, last = figures[args.warm], figures[args.pages]
    growth = (last - first) / first
    print("RSS after %d pages: %d KiB; after %d pages: %d KiB; growth %+.2f%% (limit %.0f%%)"
          % (args.warm, first, args.pages, last, 100 * growth, 100 * args.limit))
    return 0 if growth <= args.limit else 1


if __name__ == "__main__":
    sys.exit(main())
