"""The end of the process: a shutdown while pages are being answered, logged and their state written
ends cleanly, and leaves sound databases that hold a row for every page that was answered."""
import glob
import os
import shutil
import sqlite3
import threading
import unittest

import fakegame
from fakegame import FakeGame
from harness import Proxy, get, main, wait_until

ROUNDS = 10
CLIENTS = 8
PAGES_BEFORE_SHUTDOWN = 50
CHARACTERS = ["Alpha", "Beta", "Gamma"]  # one page-load and one state database each
ASCENSION = 4  # the run in progress: the fake's sessions have finished three
FIXTURE_SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")

# Fetches the page with the request's own query, so that every page-load row names the request it
# answers, and writes a state value for every page, so that the state databases are being written too.
INTERCEPT = """
return function(args)
  set_state("session", "page " .. args.requestquery, "seen")
  return raw_submit_page("GET", args.requestpath, parse_request_param_string(args.raw_input_params))
end
"""
# What the fixture scripts make of the fake game's main page.
PAGE = fakegame.DEFAULT_PAGES["/main.php"] + "<!--process:/main.php--><!--automate--><!--printer-->"


def databases(datadir):
    return sorted(glob.glob(os.path.join(datadir, "**", "*.sqlite3"), recursive=True))


def query(path, sql):
    db = sqlite3.connect(path)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


class ExitTest(unittest.TestCase):
    def setUp(self):
        self.game = FakeGame().start()
        self.addCleanup(self.game.stop)
        self.sessions = [self.game.add_session(name=name, ascensions=ASCENSION - 1, playerid=100 + i)
                         for i, name in enumerate(CHARACTERS)]

    def proxy(self):
        proxy = Proxy(scripts=False,
                      env={"GRUMVALE_SERVER": self.game.url, "GRUMVALE_TEST_SHUTDOWN_KEY_FILE": "key.txt"})
        scripts = os.path.join(proxy.workdir, "scripts")
        shutil.copytree(FIXTURE_SCRIPTS, scripts)
        with open(os.path.join(scripts, "intercept.lua"), "w") as f:
            f.write(INTERCEPT)
        return proxy

    def test_shutdown_under_load_exits_cleanly_with_every_answered_page_logged(self):
        # Detached connection, page and database threads still run while the process ends; it must end
        # through _exit with nothing destroyed under them, never with a crash, and the rows and state
        # written so far must stay readable.
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number), self.proxy() as p:
                p.start().wait_ready()
                with open(os.path.join(p.workdir, "key.txt")) as f:
                    key = f.read().strip()
                stop = threading.Event()
                lock = threading.Lock()
                answered = []  # the targets whose whole page came back

                def load(client):
                    cookie = [("Cookie", "PHPSESSID=" + self.sessions[client % len(self.sessions)])]
                    n = 0
                    while not stop.is_set():
                        n += 1
                        target = "/main.php?round=%d&client=%d&n=%d" % (round_number, client, n)
                        try:
                            status, _, body = get(p.port, target, headers=cookie)
                        except (OSError, ValueError, IndexError):
                            continue  # the server went away under the request
                        if status == "HTTP/1.1 200 " and body == PAGE.encode():
                            with lock:
                                answered.append(target)

                clients = [threading.Thread(target=load, args=(i,)) for i in range(CLIENTS)]
                for c in clients:
                    c.start()
                try:
                    self.assertTrue(wait_until(lambda: len(answered) >= PAGES_BEFORE_SHUTDOWN), p.output()[-2000:])
                    get(p.port, "/grumvale-shutdown?secretkey=" + key)
                    code = p.wait_exit()
                finally:
                    stop.set()
                    for c in clients:
                        c.join()
                self.assertEqual(code, 0, p.output()[-2000:])
                self.assertIn("INFO: Done! (main finished)", p.lines())
                self.check_databases(p.datadir, answered)

    def check_databases(self, datadir, answered):
        page_logs = [os.path.join(datadir, "logs", "raw", "%s-%d.ascension-log.sqlite3" % (name, ASCENSION))
                     for name in CHARACTERS]
        states = [os.path.join(datadir, "state", "character-%s.state.sqlite3" % name) for name in CHARACTERS]
        every = page_logs + states + [os.path.join(datadir, "logs", "chat", "chat-log.sqlite3")]
        self.assertEqual(databases(datadir), sorted(every))
        for path in every:
            self.assertEqual(query(path, "PRAGMA integrity_check"), [("ok",)], path)
        logged = {url for path in page_logs for (url,) in query(path, "SELECT requestedurl FROM pageloads")}
        self.assertEqual(sorted(set(answered) - logged), [], "answered pages without their page-load row")

if __name__ == "__main__":
    main()
