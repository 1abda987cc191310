"""The page and chat pipelines of the built proxy against the fake game, driven as a browser would.

The fixture scripts in tests/e2e/scripts mark every page they see ("<!--process:PATH-->",
"<!--intercept-->", "<!--automate-->", "<!--printer-->") and fail for "/fail-<script>.php".
"""
import hashlib
import os
import shutil
import sqlite3
import tempfile
import threading
import unittest
import urllib.parse

import fakegame
from fakegame import FakeGame
from harness import WAIT_SECONDS, Proxy, RefusedPort, main, parse_response, raw_request, wait_until

FIXTURE_SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")
HTML_HEADERS = [("Content-Type", "text/html; charset=UTF-8"), ("Cache-Control", "no-cache"), ("Connection", "close")]
JSON_HEADERS = [("Content-Type", "application/json; charset=UTF-8"), ("Cache-Control", "no-cache"),
                ("Connection", "close")]
MAIN = fakegame.DEFAULT_PAGES["/main.php"]
PAGELOAD_COLUMNS = ["idx", "time", "statusbefore", "statusafter", "statebefore", "stateafter", "sessionid",
                    "requestedurl", "parameters", "retrievedurl", "pagetext"]


def browse(proxy, path, sid=None, form=None, timeout=WAIT_SECONDS):
    """One browser request: (status code, header list, body text)."""
    method = "GET" if form is None else "POST"
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost:%d" % proxy.port]
    if sid:
        lines.append("Cookie: PHPSESSID=" + sid)
    body = b""
    if form is not None:
        body = urllib.parse.urlencode(form).encode("utf-8")
        lines += ["Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(body)]
    raw = raw_request(proxy.port, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body, timeout)
    status, headers, reply = parse_response(raw)
    return int(status.split()[1]), headers, reply.decode("utf-8", "replace")


def rows(path, sql):
    if not os.path.exists(path):
        return []
    try:
        with sqlite3.connect(path) as db:
            return db.execute(sql).fetchall()
    except sqlite3.OperationalError:
        return []  # the file is there, its tables not yet


def wait_rows(path, sql, count, timeout=WAIT_SECONDS):
    found = []

    def enough():
        found[:] = rows(path, sql)
        return len(found) >= count
    wait_until(enough, timeout)
    return found


class PipelineTest(unittest.TestCase):
    def setUp(self):
        self.game = FakeGame().start()
        self.addCleanup(self.game.stop)

    def start_proxy(self, scripts=FIXTURE_SCRIPTS, server=None, datadir=None):
        """scripts: a folder to copy, or None for the shipped scripts."""
        env = {"GRUMVALE_SERVER": server or self.game.url, "GRUMVALE_TEST_SHUTDOWN_KEY_FILE": "key.txt"}
        if datadir:
            env["GRUMVALE_DIRECTORY"] = datadir
        proxy = Proxy(scripts=scripts is None, env=env)
        if scripts is not None:
            shutil.copytree(scripts, os.path.join(proxy.workdir, "scripts"))
        self.addCleanup(proxy.__exit__, None, None, None)
        return proxy.start().wait_ready()

    def pageload_db(self, proxy, name="Tester", ascension=4):
        return os.path.join(proxy.env["GRUMVALE_DIRECTORY"], "logs", "raw",
                            "%s-%d.ascension-log.sqlite3" % (name, ascension))

    def chat_db(self, proxy):
        return os.path.join(proxy.env["GRUMVALE_DIRECTORY"], "logs", "chat", "chat-log.sqlite3")

    def console_has(self, proxy, start, timeout=WAIT_SECONDS):
        return wait_until(lambda: any(line.startswith(start) for line in proxy.lines()), timeout)


class PageRoadTest(PipelineTest):
    def test_shipped_scripts_serve_the_page_unchanged_and_relay_chat(self):
        sid = self.game.add_session()
        proxy = self.start_proxy(scripts=None)
        self.assertEqual(browse(proxy, "/main.php", sid), (200, HTML_HEADERS, MAIN))
        self.assertEqual(browse(proxy, "/newchatmessages.php?lasttime=0", sid), (200, JSON_HEADERS, '{"msgs":[]}'))

    def test_secrets_and_long_fields_stay_out_of_the_logs_and_only_forms_are_read(self):
        sid = self.game.add_session()
        proxy = self.start_proxy(scripts=None)
        with open(os.path.join(proxy.workdir, "key.txt")) as f:
            key = f.read().strip()
        self.game.add_page("/account.php", "<html>account</html>")
        note = "n" * 5000
        form = [("oldpassword", "hunter2"), ("newpassword", "hunter3"), ("note", note)]
        self.assertEqual(browse(proxy, "/account.php", sid, form=form)[0], 200)
        # The game gets the form whole; only the logs are cut and masked.
        self.assertEqual(self.game.last("/account.php").params, form)
        # A mis-cased shutdown path is an ordinary page: the key goes to the game in its query.
        self.assertEqual(browse(proxy, "/Grumvale-Shutdown?SecretKey=%s&k=%s" % (key, key.upper()), sid)[0], 200)
        self.game.wait_for_request("/Grumvale-Shutdown")

        # A text/plain body, which any page can make the browser send, is not taken as a form.
        body = b"a=1"
        raw = raw_request(proxy.port, ("POST /account.php HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=%s\r\n"
                                       "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                                       % (sid, len(body))).encode("latin-1") + body)
        status, _, reply = parse_response(raw)
        self.assertEqual(reply.decode(), "Error getting request from browser: receiveHTTP Request body is not a form: "
                                         "Content-Type \"text/plain\"")
        self.assertEqual(len(self.game.requests("/account.php")), 1)

        db = self.pageload_db(proxy)
        found = wait_rows(db, "SELECT requestedurl, parameters, retrievedurl FROM pageloads", 2)
        info = os.path.join(proxy.workdir, "logs", "info")

        def log_text(name):
            with open(os.path.join(info, name), encoding="latin-1") as f:
                return f.read()
        cut = "n" * 1024 + "...(5000 bytes)"
        self.assertTrue(wait_until(lambda: "Grumvale-Shutdown" in log_text("http-log.txt") and
                                   "Grumvale-Shutdown" in log_text("lua-log.txt") and
                                   "Grumvale-Shutdown" in log_text("files-downloaded.txt")))
        texts = {name: log_text(name) for name in os.listdir(info)}
        texts["pageloads"] = repr(found)
        for name, text in texts.items():
            for secret in ("hunter2", "hunter3", key, key.upper(), note[:1025]):
                self.assertNotIn(secret, text, name)
        for name in ("http-log.txt", "files-downloaded.txt", "pageloads"):
            self.assertIn(cut, texts[name], name)

    def test_valid_state_goes_through_every_script_and_is_logged(self):
        sid = self.game.add_session(name="Tester", ascensions=3)
        proxy = self.start_proxy()
        status, headers, body = browse(proxy, "/main.php?x=1", sid)
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        self.assertEqual(body, MAIN + "<!--process:/main.php--><!--intercept--><!--automate--><!--printer-->")

        found = wait_rows(self.pageload_db(proxy), "SELECT * FROM pageloads", 1)
        self.assertEqual(len(found), 1)
        row = dict(zip(PAGELOAD_COLUMNS, found[0]))
        self.assertEqual(row["sessionid"], hashlib.md5(sid.encode()).hexdigest())
        self.assertEqual(row["requestedurl"], "/main.php")  # the intercept script asked for the path alone
        self.assertEqual(row["retrievedurl"], self.game.url.rstrip("/") + "/main.php")
        self.assertEqual(row["pagetext"], MAIN)
        self.assertIn('"turnsplayed":"100"', row["statusbefore"])
        self.assertIn('"turnsplayed":"100"', row["statusafter"])
        for column in ("time", "statebefore", "stateafter"):
            self.assertTrue(row[column], column)

    def test_page_loads_started_by_scripts_are_logged(self):
        sid = self.game.add_session()
        proxy = self.start_proxy()
        status, _, body = browse(proxy, "/twoloads.php", sid)
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(MAIN + "<!--process:/main.php-->"), body)
        found = wait_rows(self.pageload_db(proxy), "SELECT requestedurl FROM pageloads ORDER BY idx", 2)
        self.assertEqual(found, [("/inventory.php",), ("/main.php",)])

    def test_not_logged_in_fetches_rebuilds_and_shows_the_console_lines(self):
        sid = self.game.add_session(mode=fakegame.LOGGED_OUT)
        gate = threading.Event()
        self.game.add_page("/slow-login.php", "<html><body>welcome back</body></html>", public=True, gate=gate)
        proxy = self.start_proxy()

        # The session logs in while its page is being fetched: the context built again after the fetch
        # has valid state, so the automate script runs on this very page.
        answer = {}
        worker = threading.Thread(target=lambda: answer.update(r=browse(proxy, "/slow-login.php", sid)))
        worker.start()
        self.game.wait_for_request("/slow-login.php")
        self.game.session(sid).mode = fakegame.LOGGED_IN
        gate.set()
        worker.join(WAIT_SECONDS)
        status, headers, body = answer["r"]
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        self.assertEqual(body, "<html><body>welcome back</body></html>"
                               "<!--process:/slow-login.php--><!--automate--><!--printer-->")
        self.assertTrue(self.console_has(proxy, "statusfunc exception: Not logged in"), proxy.output())
        self.assertTrue(self.console_has(proxy, "loadstate exception: Not logged in"), proxy.output())

        # Still logged out: fetched and processed, never automated.
        other = self.game.add_session(name="Other", mode=fakegame.LOGGED_OUT)
        status, _, body = browse(proxy, "/main.php", other)
        self.assertEqual(status, 200)
        self.assertIn("<!--process:/login.php--><!--printer-->", body)
        self.assertNotIn("<!--automate-->", body)
        self.assertNotIn("<!--intercept-->", body)

    def test_logout_stores_the_state_copy_before_the_intercept(self):
        sid = self.game.add_session()
        proxy = self.start_proxy()
        self.assertEqual(browse(proxy, "/logout.php", sid)[0], 200)
        paths = [(r.method, r.path, r.param("action")) for r in self.game.requests()]
        store = paths.index(("POST", "/actionbar.php", "set"))
        logout = paths.index(("GET", "/logout.php", None))
        self.assertLess(store, logout, paths)
        self.assertIn("grumvale state", self.game.actionbar("Tester"))

    def test_each_failing_script_shows_its_box_and_console_line(self):
        sid = self.game.add_session()
        for path in ("/fail-intercept.php", "/fail-process.php", "/fail-automate.php", "/fail-printer.php"):
            self.game.add_page(path, "<html><body>page</body></html>")
        proxy = self.start_proxy()
        cases = [
            ("intercept", "{ No page loaded. }", "<!--process"),
            ("process-page", "<!--intercept-->", "<!--process"),
            ("automate", "<!--process:/fail-automate.php--><!--intercept-->", "<!--printer-->"),
            ("printer", "<!--process:/fail-printer.php--><!--intercept--><!--automate-->", "<!--printer-->"),
        ]
        for script, kept, absent in cases:
            with self.subTest(script):
                path = "/fail-%s.php" % script.split("-")[0]
                status, headers, body = browse(proxy, path, sid)
                self.assertEqual((status, headers), (200, HTML_HEADERS))
                self.assertIn("%s.lua error: " % script, body)
                self.assertIn("%s &lt;failed&gt;" % script, body)
                self.assertIn(kept, body)
                self.assertNotIn(absent, body)
                # Earlier cases printed lines with the same start: wait for this script's own line.
                self.assertTrue(wait_until(lambda: any(line.startswith("lua-call error: ") and
                                                       line.endswith(script + " <failed>")
                                                       for line in proxy.lines()), 10.0), proxy.output())
        self.assertTrue(self.console_has(proxy, "Error processing page[/fail-process.php]: error running code"),
                        proxy.output())

    def test_unreachable_game_server_gives_the_processing_failure_page(self):
        refused = RefusedPort()
        self.addCleanup(refused.close)
        proxy = self.start_proxy(server=refused.url)
        status, headers, body = browse(proxy, "/main.php", "abc")
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        self.assertIn("{ Grumvale page processing. }", body)
        self.assertIn("process-page.lua exception: ", body)

    def test_state_set_by_a_script_survives_a_restart(self):
        sid = self.game.add_session()
        first = self.start_proxy()
        datadir = first.env["GRUMVALE_DIRECTORY"]
        self.assertIn("state set", browse(first, "/setstate.php", sid)[2])
        with open(os.path.join(first.workdir, "key.txt")) as f:
            key = f.read().strip()
        self.assertIn("Closing.", browse(first, "/grumvale-shutdown?secretkey=" + key)[2])
        first.wait_exit()

        # Only the state database can bring it back: the game's copy is emptied.
        self.game.set_actionbar("Tester", fakegame.DEFAULT_ACTIONBAR)
        keep = os.path.join(self.game_tmp(), "data")
        shutil.copytree(datadir, keep)
        second = self.start_proxy(datadir=keep)
        self.assertIn("state=kept", browse(second, "/getstate.php", sid)[2])

    def game_tmp(self):
        path = tempfile.mkdtemp(prefix="grumvale-keep-")
        self.addCleanup(shutil.rmtree, path, True)
        return path


class ChatRoadTest(PipelineTest):
    def test_send_chat_prefix_rewrites_the_message_and_fills_the_tables(self):
        sid = self.game.add_session()
        proxy = self.start_proxy()
        pwd = self.game.session(sid).pwd
        status, headers, body = browse(proxy, "/submitnewchat.php?graf=rewrite+me&pwd=%s&j=1" % pwd, sid)
        self.assertEqual((status, headers), (200, JSON_HEADERS))
        self.assertEqual(self.game.submitted_grafs(), ["rewritten by script"])
        self.assertIn("rewritten by script", body)
        self.game.queue_chat(sid, {"msgs": [{"msg": "hi all", "type": "public", "mid": "7", "channel": "clan",
                                             "who": {"name": "Friend", "id": "9"}, "time": "1700000007"}]})
        self.assertEqual(browse(proxy, "/newchatmessages.php?lasttime=0", sid)[0], 200)
        found = wait_rows(self.chat_db(proxy), "SELECT * FROM public", 2)
        self.assertEqual(len(found), 2, found)

        # An answer of the script itself: nothing reaches the game.
        status, headers, body = browse(proxy, "/submitnewchat.php?graf=local&pwd=%s&j=1" % pwd, sid)
        self.assertEqual((status, headers, body), (200, JSON_HEADERS, '{"output":"answered locally","msgs":[]}'))
        self.assertEqual(self.game.submitted_grafs(), ["rewritten by script"])

    def test_chat_poll_is_answered_while_a_slow_page_is_fetched(self):
        sid = self.game.add_session()
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.game.add_page("/slow.php", "<html><body>slow</body></html>", gate=gate)
        proxy = self.start_proxy()
        answer = {}
        worker = threading.Thread(target=lambda: answer.update(r=browse(proxy, "/slow.php", sid)))
        worker.start()
        self.game.wait_for_request("/slow.php")
        self.assertEqual(browse(proxy, "/newchatmessages.php?lasttime=0", sid), (200, JSON_HEADERS, '{"msgs":[]}'))
        self.assertFalse(answer)  # the page is still on its way
        gate.set()
        worker.join(WAIT_SECONDS)
        self.assertEqual(answer["r"][0], 200)

    def test_relay_failure_answers_500_and_logs_no_chat(self):
        refused = RefusedPort()
        self.addCleanup(refused.close)
        proxy = self.start_proxy(server=refused.url)
        status, _, _ = browse(proxy, "/newchatmessages.php?lasttime=0", "abc")
        self.assertEqual(status, 500)
        tables = ["public", "private", "other", "unrecognized", "oldchat"]
        self.assertEqual([rows(self.chat_db(proxy), "SELECT * FROM " + t) for t in tables], [[]] * len(tables))


if __name__ == "__main__":
    main()
