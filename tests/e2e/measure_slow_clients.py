"""Measures answer times while many slow clients are connected (not a test: run by hand).

    python3 tests/e2e/measure_slow_clients.py [--clients 1000] [--probes 40] [--kind head|body]
                                             [--max-files N] [--max-vm-mib M]

Starts the built proxy (GRUMVALE_BINARY, default build/grumvale) in front of a fake game server,
connects the slow clients, then asks "/grumvale-test" and a page ("/main.php" through the fake game)
in turn, once every quarter second each, and prints for each the latencies and the number of probes
that got no answer. Without any slow client the same probes give the usual times.

Slow clients of kind "head" send a request line, then one header line every 20 s, never ending their
head; those of kind "body" send a whole POST head announcing a body, and then nothing.
"""
import argparse
import resource
import socket
import statistics
import threading
import time

from fakegame import FakeGame
from harness import Proxy

SLOW_LINE_INTERVAL = 20.0
PROBE_TIMEOUT = 10.0


def probe(port, request, ending):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT) as s:
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        ok = data.endswith(ending)
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def report(name, latencies, failures):
    print("%s: %d answered, %d without answer (time-out %.0f s)" % (name, len(latencies), failures, PROBE_TIMEOUT))
    if latencies:
        latencies.sort()
        p95 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.95))]
        print("  latency ms: min %.2f median %.2f p95 %.2f max %.2f" %
              (latencies[0], statistics.median(latencies), p95, latencies[-1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--probes", type=int, default=40)
    parser.add_argument("--kind", choices=("head", "body"), default="head")
    parser.add_argument("--max-files", type=int, default=None)
    parser.add_argument("--max-vm-mib", type=int, default=None)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.clients + 256)), hard))

    game = FakeGame().start()
    sid = game.add_session()
    page = "<html><body>main</body></html>"
    game.add_page("/main.php", page)
    with Proxy(max_files=args.max_files, env={"GRUMVALE_SERVER": game.url}) as p:
        if args.max_vm_mib is not None:
            p.max_address_space = args.max_vm_mib << 20
        p.start().wait_ready()
        slow = []
        stop = threading.Event()
        for i in range(args.clients):
            try:
                s = socket.create_connection(("127.0.0.1", p.port), timeout=PROBE_TIMEOUT)
                if args.kind == "head":
                    s.sendall(b"GET /slow%d HTTP/1.1\r\n" % i)
                else:
                    s.sendall(b"POST /slow%d HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n" % i)
                slow.append(s)
            except OSError as e:
                print("slow client %d not connected: %s" % (i, e))
                break

        def trickle():
            while args.kind == "head" and not stop.wait(SLOW_LINE_INTERVAL):
                for s in slow:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
        threading.Thread(target=trickle, daemon=True).start()
        time.sleep(1.0)  # let the proxy take every connection in

        probes = {
            "/grumvale-test": (b"GET /grumvale-test HTTP/1.1\r\nHost: localhost\r\n\r\n", b"Grumvale is alive."),
            "/main.php": (("GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=%s\r\n\r\n" % sid)
                          .encode("latin-1"), page.encode("utf-8")),
        }
        results = {name: ([], 0) for name in probes}
        for _ in range(args.probes):
            for name, (request, ending) in probes.items():
                ok, elapsed = probe(p.port, request, ending)
                latencies, failures = results[name]
                if ok:
                    latencies.append(elapsed * 1000)
                else:
                    results[name] = (latencies, failures + 1)
            time.sleep(0.25)
        stop.set()
        for s in slow:
            s.close()
    game.stop()

    print("slow clients (%s) connected: %d" % (args.kind, len(slow)))
    for name, (latencies, failures) in results.items():
        report(name, latencies, failures)


if __name__ == "__main__":
    main()
