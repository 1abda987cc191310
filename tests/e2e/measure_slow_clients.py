"""Measures "/grumvale-test" latency while many slow clients are connected (not a test: run by hand).

    python3 tests/e2e/measure_slow_clients.py [--clients 1000] [--probes 40] [--max-files N] [--max-vm-mib M]

Starts the built proxy (GRUMVALE_BINARY, default build/grumvale), connects the slow clients (each sends
a request line, then one header line every 20 s, never ending its head), then asks "/grumvale-test"
once every quarter second and prints the latencies and the number of probes that got no answer.
"""
import argparse
import resource
import socket
import statistics
import threading
import time

from harness import Proxy

SLOW_LINE_INTERVAL = 20.0
PROBE_TIMEOUT = 10.0


def probe(port):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT) as s:
            s.sendall(b"GET /grumvale-test HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        ok = data.endswith(b"Grumvale is alive.")
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--probes", type=int, default=40)
    parser.add_argument("--max-files", type=int, default=None)
    parser.add_argument("--max-vm-mib", type=int, default=None)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.clients + 256)), hard))

    with Proxy(max_files=args.max_files) as p:
        if args.max_vm_mib is not None:
            p.max_address_space = args.max_vm_mib << 20
        p.start().wait_ready()
        slow = []
        stop = threading.Event()
        for i in range(args.clients):
            try:
                s = socket.create_connection(("127.0.0.1", p.port), timeout=PROBE_TIMEOUT)
                s.sendall(b"GET /slow%d HTTP/1.1\r\n" % i)
                slow.append(s)
            except OSError as e:
                print("slow client %d not connected: %s" % (i, e))
                break

        def trickle():
            while not stop.wait(SLOW_LINE_INTERVAL):
                for s in slow:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
        threading.Thread(target=trickle, daemon=True).start()
        time.sleep(1.0)  # let the proxy take every connection in

        latencies, failures = [], 0
        for _ in range(args.probes):
            ok, elapsed = probe(p.port)
            if ok:
                latencies.append(elapsed * 1000)
            else:
                failures += 1
            time.sleep(0.25)
        stop.set()
        for s in slow:
            s.close()

    print("slow clients connected: %d" % len(slow))
    print("probes: %d answered, %d without answer (time-out %.0f s)" % (len(latencies), failures, PROBE_TIMEOUT))
    if latencies:
        latencies.sort()
        p95 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.95))]
        print("latency ms: min %.2f median %.2f p95 %.2f max %.2f" %
              (latencies[0], statistics.median(latencies), p95, latencies[-1]))


if __name__ == "__main__":
    main()
