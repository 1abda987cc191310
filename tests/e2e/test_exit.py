"""The end of the process: a shutdown while requests are in flight ends cleanly."""
import os
import threading
import unittest

from harness import Proxy, get, main, wait_until

ROUNDS = 10
CLIENTS = 8


class ExitTest(unittest.TestCase):
    def test_shutdown_under_load_exits_cleanly(self):
        # Detached connection and worker threads still run while the process ends; it must end through
        # _exit with nothing destroyed under them, never with a crash.
        for round_number in range(ROUNDS):
            with Proxy(env={"GRUMVALE_TEST_SHUTDOWN_KEY_FILE": "key.txt"}) as p:
                p.start().wait_ready()
                with open(os.path.join(p.workdir, "key.txt")) as f:
                    key = f.read().strip()
                stop = threading.Event()
                answered = [0]

                def load(i):
                    cookie = [("Cookie", "PHPSESSID=session%d" % (i % 3))]
                    while not stop.is_set():
                        try:
                            get(p.port, "/main.php?n=%d" % i, headers=cookie, timeout=5)
                            answered[0] += 1
                        except (OSError, ValueError, IndexError):
                            pass  # the server went away under the request

                clients = [threading.Thread(target=load, args=(i,)) for i in range(CLIENTS)]
                for c in clients:
                    c.start()
                try:
                    self.assertTrue(wait_until(lambda: answered[0] >= 50, 30))
                    get(p.port, "/grumvale-shutdown?secretkey=" + key)
                    code = p.wait_exit(30)
                finally:
                    stop.set()
                    for c in clients:
                        c.join()
                self.assertEqual(code, 0, "round %d:\n%s" % (round_number, p.output()[-2000:]))
                self.assertIn("INFO: Done! (main finished)", p.lines())


if __name__ == "__main__":
    main()
