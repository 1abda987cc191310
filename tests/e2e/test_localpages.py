"""The pages the proxy answers itself and the local login, driven as a browser would, against the fake game.

The fixture scripts are those of tests/e2e/scripts with an intercept script that also answers a few
paths of its own, a printer script that shows the parameters it was given, and a log-parse script;
one test runs the shipped scripts of a fresh install instead.
"""
import base64
import gzip
import hashlib
import json
import os
import shutil
import sqlite3
import tempfile
import threading
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fakegame
from fakegame import FakeGame, TlsFakeGame, make_test_authority
from harness import Proxy, main, wait_until
from test_pipelines import browse, wait_rows

FIXTURE_SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")
HTML_HEADERS = [("Content-Type", "text/html; charset=UTF-8"), ("Cache-Control", "no-cache"), ("Connection", "close")]
MAIN = fakegame.DEFAULT_PAGES["/main.php"]
LOCAL_PAGES = ["/custom-clear-lua-script-cache", "/custom-logs", "/custom-settings", "/grumvale-automation-script"]
LOG_ID = "0123456789abcdefghij" * 2
CANT_READ_STATE = ("Error: Can't read state! Don't log in for the first time in a day while in a fight or choice "
                   "noncombat, and don't log in while in valhalla!")

INTERCEPT = """
local function stored(set, name)
  local value = get_state(set, name)
  if value == nil or value == "" then return "none" end
  return value
end
return function(args)
  local path = args.requestpath
  if path == "/grumvale-automation-script" then
    if string.find(args.requestquery or "", "fail=1", 1, true) then error("automation <failed>") end
    return "automation " .. args.request_type, "/automation-done.php"
  end
  if path == "/readstate.php" then
    return "e2e=" .. stored("ascension", "e2e") .. " goal=" .. stored("ascension", "goal"), "/readstate.php"
  end
  if path == "/block.php" then
    block_lua_scripting()
    return "blocked", "/block.php"
  end
  local text, url = raw_submit_page(args.request_type, path)
  return text .. "<!--intercept-->", url
end
"""
PRINTER = 'return function(args) return args.text .. "<!--%s:" .. args.raw_input_params .. "-->" end\n'
PARSELOG = """
local pages = 0
for _, idx in ipairs(get_log_lines()) do pages = pages + 1 end
set_log_info(1234, "Tester", 4, "log key")
return { pages = pages }
"""


class LocalPagesBase(unittest.TestCase):
    def setUp(self):
        self.game = self.make_game()
        self.addCleanup(self.game.stop)

    def make_game(self):
        return FakeGame().start()

    def start_proxy(self, env=None, shipped=False):
        """A proxy with the fixture scripts, or with the shipped ones of a fresh install."""
        proxy = Proxy(scripts=shipped, env=dict({"GRUMVALE_SERVER": self.game.url}, **(env or {})))
        self.addCleanup(proxy.__exit__, None, None, None)
        if not shipped:
            shutil.copytree(FIXTURE_SCRIPTS, os.path.join(proxy.workdir, "scripts"))
            self.write_script(proxy, "intercept.lua", INTERCEPT)
            self.write_script(proxy, "printer.lua", PRINTER % "printer")
            self.write_script(proxy, "parselog.lua", PARSELOG)
        return proxy.start().wait_ready()

    def start_upload_service(self):
        """A fake log-upload service on loopback that stores every log: its base URL, and the list that
        gets (path, form pairs) of each upload."""
        received = []

        class Receiver(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                received.append((self.path, urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True)))
                reply = b"stored\nlogid: " + LOG_ID.encode() + b"\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        service = ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=service.serve_forever, args=(0.05,), daemon=True).start()
        self.addCleanup(service.server_close)
        self.addCleanup(service.shutdown)
        return "http://127.0.0.1:%d" % service.server_address[1], received

    def upload_log(self, proxy, sid, which, received):
        """Parses and uploads the log through "/custom-logs": the fields of the one upload, and the parsed
        log as it was sent, after checking the page, the endpoint and the kept copy."""
        status, _, page = browse(proxy, "/custom-logs?which=%s&pwd=%s" % (which, self.game.session(sid).pwd), sid)
        self.assertEqual(status, 200)
        self.assertIn("Log uploaded to server with ID: <tt>%s</tt>" % LOG_ID, page)
        self.assertIn("/brask/viewlog?logid=" + LOG_ID, page)
        self.assertEqual(len(received), 1)
        path, form = received[0]
        fields = dict(form)
        self.assertEqual(urllib.parse.urlsplit(path).path, "/grumvale/ascension-log")
        parsed = json.loads(gzip.decompress(base64.b64decode(fields["base64gzippedjsonlog"])))
        with open(os.path.join(proxy.workdir, "logs", "parsed", "parsed-log-%s.json" % which)) as f:
            self.assertEqual(json.loads(f.read()), parsed)
        return fields, parsed

    @staticmethod
    def write_script(proxy, name, text):
        with open(os.path.join(proxy.workdir, "scripts", name), "w") as f:
            f.write(text)

    @staticmethod
    def raw_dir(proxy):
        return os.path.join(proxy.env["GRUMVALE_DIRECTORY"], "logs", "raw")

    def console_has(self, proxy, line):
        return wait_until(lambda: line in proxy.lines())


class PwdPagesTest(LocalPagesBase):
    def setUp(self):
        super().setUp()
        self.sid = self.game.add_session(name="Tester", ascensions=3)
        self.pwd = self.game.session(self.sid).pwd

    def test_a_wrong_or_missing_pwd_opens_no_page_and_does_nothing(self):
        proxy = self.start_proxy()
        for path in LOCAL_PAGES:
            for query in ("", "?pwd=wrong", "?pwd="):
                with self.subTest(path + query):
                    self.assertEqual(browse(proxy, path + query, self.sid), (200, HTML_HEADERS, "Invalid pwd field"))
        setting = {"action": "set state", "stateset": "ascension", "name": "e2e", "value": "stored"}
        self.assertEqual(browse(proxy, "/custom-settings?pwd=wrong", self.sid, form=setting)[2], "Invalid pwd field")
        # The pwd of the query wins over the form's, the right one included.
        self.assertEqual(browse(proxy, "/custom-settings?pwd=wrong", self.sid, form=dict(setting, pwd=self.pwd))[2],
                         "Invalid pwd field")
        self.assertTrue(browse(proxy, "/readstate.php", self.sid)[2].startswith("e2e=none"))
        # Nothing of the pages reached the game either.
        self.assertFalse([r for r in self.game.requests() if r.path in LOCAL_PAGES or r.path == "/automation-done.php"])

        status, _, body = browse(proxy, "/custom-settings?pwd=" + self.pwd, self.sid, form=dict(setting, pwd="wrong"))
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith("Empty page.<!--printer:"), body)
        self.assertTrue(browse(proxy, "/readstate.php", self.sid)[2].startswith("e2e=stored"))

    def test_settings_page_stores_state_a_later_script_reads_and_refuses_unknown_actions(self):
        proxy = self.start_proxy()
        query = "/custom-settings?pwd=" + self.pwd
        status, headers, body = browse(proxy, query, self.sid,
                                       form={"action": "set state", "stateset": "ascension", "name": "e2e",
                                             "value": "from settings"})
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        # The printer sees the request's query twice (as request and as page), then the form.
        pwd = '("pwd","%s")' % self.pwd
        self.assertEqual(body, 'Empty page.<!--printer:[%s,%s,("action","set state"),("stateset","ascension"),'
                               '("name","e2e"),("value","from settings")]-->' % (pwd, pwd))
        self.assertTrue(browse(proxy, "/readstate.php", self.sid)[2].startswith("e2e=from settings goal=none<"))

        # Without a value nothing changes; the page is still printed.
        body = browse(proxy, query + "&action=set+state&stateset=ascension&name=e2e", self.sid)[2]
        self.assertTrue(body.startswith("Empty page.<!--printer:"), body)
        self.assertTrue(browse(proxy, "/readstate.php", self.sid)[2].startswith("e2e=from settings "))

        status, _, body = browse(proxy, query + "&action=reset+everything", self.sid)
        self.assertEqual(status, 500)
        self.assertIn("Internal error: Custom settings action not recognized: reset everything", body)

    def test_automation_script_runs_the_intercept_script_as_a_page_then_the_printer(self):
        proxy = self.start_proxy()
        status, headers, body = browse(proxy, "/grumvale-automation-script?pwd=" + self.pwd, self.sid, form={"x": "1"})
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        self.assertEqual(body, 'automation POST<!--printer:[("pwd","%s"),("x","1")]-->' % self.pwd)

        # A failing script gives its box, and the printer still runs.
        status, _, body = browse(proxy, "/grumvale-automation-script?fail=1&pwd=" + self.pwd, self.sid)
        self.assertEqual(status, 200)
        self.assertIn("{ Grumvale automation script. }", body)
        self.assertIn("intercept.lua error: ", body)
        self.assertIn("automation &lt;failed&gt;", body)
        self.assertTrue(body.endswith('<!--printer:[("fail","1"),("pwd","%s")]-->' % self.pwd), body)

    def test_clearing_the_script_cache_takes_an_edited_script_and_unblocks_page_loads(self):
        proxy = self.start_proxy()
        self.assertEqual(browse(proxy, "/main.php", self.sid)[2],
                         MAIN + "<!--process:/main.php--><!--intercept--><!--automate--><!--printer:[]-->")
        self.write_script(proxy, "printer.lua", PRINTER % "edited")
        self.assertTrue(browse(proxy, "/main.php", self.sid)[2].endswith("<!--printer:[]-->"))  # still cached

        self.assertTrue(browse(proxy, "/block.php", self.sid)[2].startswith("blocked"))
        blocked = browse(proxy, "/main.php", self.sid)[2]
        self.assertIn("Page loading blocked.", blocked)
        self.assertNotIn(MAIN, blocked)

        status, headers, body = browse(proxy, "/custom-clear-lua-script-cache?pwd=" + self.pwd, self.sid)
        self.assertEqual((status, headers, body), (200, HTML_HEADERS, "Cleared Lua script cache."))
        self.assertEqual(browse(proxy, "/main.php", self.sid)[2],
                         MAIN + "<!--process:/main.php--><!--intercept--><!--automate--><!--edited:[]-->")

    def test_custom_logs_lists_parses_and_uploads_a_log(self):
        url, received = self.start_upload_service()
        proxy = self.start_proxy(env={"GRUMVALE_LOG_UPLOAD_URL": url})

        for path in ("/main.php", "/inventory.php"):
            self.assertEqual(browse(proxy, path, self.sid)[0], 200)
        db = os.path.join(self.raw_dir(proxy), "Tester-4.ascension-log.sqlite3")
        self.assertEqual(len(wait_rows(db, "SELECT idx FROM pageloads", 2)), 2)

        status, headers, page = browse(proxy, "/custom-logs?pwd=" + self.pwd, self.sid)
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        link = "custom-logs?which=Tester-4&pwd=" + self.pwd
        self.assertIn('<a href="%s">4</a>' % link, page)

        fields, parsed = self.upload_log(proxy, self.sid, "Tester-4", received)
        self.assertEqual((fields["action"], fields["playerid"], fields["charactername"], fields["ascensionnumber"]),
                         ("store", "1234", "Tester", "4"))
        self.assertEqual(parsed, {"pages": 2})


class FreshInstallTest(LocalPagesBase):
    def test_shipped_scripts_pass_every_parameter_and_parse_and_upload_the_log(self):
        sid = self.game.add_session(name="Tester", ascensions=3, daysthisrun=2, turnsplayed=100, playerid=1234)
        self.game.add_page("/fight.php", "<html><body>a fight</body></html>", method="POST")
        url, received = self.start_upload_service()
        proxy = self.start_proxy(env={"GRUMVALE_LOG_UPLOAD_URL": url}, shipped=True)

        self.assertEqual(browse(proxy, "/main.php", sid), (200, HTML_HEADERS, MAIN))
        # A POST's query parameters reach the game too, ahead of its form's.
        self.assertEqual(browse(proxy, "/fight.php?action=attack", sid, form={"whichskill": "1"})[0], 200)
        fight = self.game.last("/fight.php")
        self.assertEqual((fight.method, fight.form), ("POST", [("action", "attack"), ("whichskill", "1")]))
        db = os.path.join(self.raw_dir(proxy), "Tester-4.ascension-log.sqlite3")
        self.assertEqual(len(wait_rows(db, "SELECT idx FROM pageloads", 2)), 2)

        fields, parsed = self.upload_log(proxy, sid, "Tester-4", received)
        # The key is the log's first session id, itself the MD5 of the session cookie.
        key = hashlib.md5(hashlib.md5(sid.encode()).hexdigest().encode()).hexdigest()
        self.assertEqual(fields, {"action": "store", "playerid": "1234", "secretkey": key,
                                  "charactername": "Tester", "ascensionnumber": "4",
                                  "base64gzippedjsonlog": fields["base64gzippedjsonlog"]})
        self.assertEqual(parsed, {"character": {"playerid": 1234, "name": "Tester", "ascension": 4},
                                  "pages": [{"path": "/main.php", "turn": 100, "day": 2},
                                            {"path": "/fight.php", "turn": 100, "day": 2}],
                                  "paths": {"/main.php": 1, "/fight.php": 1}})


class UnreadableStateGateTest(LocalPagesBase):
    def test_local_pages_are_fetched_from_the_game_while_the_state_cannot_be_read(self):
        sid = self.game.add_session(mode=fakegame.LOGGED_OUT)
        self.game.add_page("/custom-settings", "<html><body>the game's settings</body></html>", public=True)
        self.game.add_page("/custom-logs", location="/fight.php", public=True)
        self.game.add_page("/fight.php", "<html><body>a fight</body></html>", public=True)
        proxy = self.start_proxy()

        status, headers, body = browse(proxy, "/custom-settings?pwd=x&action=reset", sid)
        # The game's own headers come first.
        self.assertEqual((status, headers), (200, [("Content-Type", fakegame.HTML)] + HTML_HEADERS))
        self.assertEqual(body, "<html><body>the game's settings</body></html><!--process:/custom-settings-->"
                               '<!--printer:[("pwd","x"),("action","reset"),("pwd","x"),("action","reset")]-->')
        self.assertTrue(self.console_has(proxy, CANT_READ_STATE), proxy.output())
        self.assertEqual(self.game.last("/custom-settings").param("action"), "reset")

        status, headers, body = browse(proxy, "/custom-logs?pwd=x", sid)
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        self.assertIn("a fight", body)
        self.assertRegex(body, "Error: grumvale can(&#39;|&#x27;|')t read state!")
        self.assertNotIn("<!--printer", body)


def state_copy(name, ascension, day):
    """An action-bar text holding a state copy of the character that the proxy may take over."""
    def state(name, value):
        return 'fromList [("%s","%s")]' % (name, value)
    copy = {"timestamp": {"turnsplayed": "90"},
            "character": {"name": name, "state": state("favourite", "blue")},
            "ascension": {"ascension": str(ascension), "state": state("goal", "hardcore")},
            "day": {"ascension-day": "%d-%d" % (ascension, day), "state": state("fed", "yes")}}
    return json.dumps({"whichpage": 0, "pages": [[], [], []], "grumvale state": copy})


def make_log(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE pageloads (idx INTEGER PRIMARY KEY, pagetext TEXT)")
        db.execute("INSERT INTO pageloads (pagetext) VALUES ('an old run')")
    db.close()


class LocalLoginTest(LocalPagesBase):
    def login_reply(self, sid, location="/main.php"):
        """The game's answer to the login form: the new session's two cookies and the way on."""
        self.game.add_page("/login.php", "", method="POST", public=True, location=location,
                           headers=[("Set-Cookie", "PHPSESSID=%s; path=/; httponly" % sid),
                                    ("Set-Cookie", "appserver=www7; path=/")])

    def test_login_over_http_takes_over_the_new_session(self):
        new_sid = self.game.add_session(name="Newbie", ascensions=5, daysthisrun=2, turnsplayed=100)
        self.game.set_actionbar("Newbie", state_copy("Newbie", 6, 2))
        self.login_reply(new_sid)
        proxy = self.start_proxy()
        os.makedirs(self.raw_dir(proxy), exist_ok=True)
        for ascension in (4, 6):
            make_log(os.path.join(self.raw_dir(proxy), "Newbie-%d.ascension-log.sqlite3" % ascension))

        form = {"loginname": "newbie", "password": "", "response": "0" * 32, "secure": "0"}
        status, headers, body = browse(proxy, "/login.php", form=form)
        self.assertEqual(status, 302)
        self.assertEqual(headers, [("Set-Cookie", "PHPSESSID=%s; path=/; httponly" % new_sid),
                                   ("Set-Cookie", "appserver=www7; path=/"), ("Location", "/main.php")] + HTML_HEADERS)
        sent = self.game.last("/login.php")
        self.assertEqual((sent.method, sent.form, sent.header("Cookie")), ("POST", list(form.items()), None))

        # The new session is loaded with the joined cookie before the browser is answered.
        new_cookie = "PHPSESSID=%s; appserver=www7" % new_sid
        self.assertEqual(self.game.last("/api.php").header("Cookie"), new_cookie)
        self.assertEqual(self.game.last("/actionbar.php").param("action"), "fetch")
        for line in ("Logging in...", 'DEBUG: Login requested "/login.php", got "/login.php"',
                     '  hdrs: ["Set-Cookie","Set-Cookie","Location"]', "  old_cookie = False",
                     "  new_cookie = True", "INFO: login.php -> getting server state",
                     "INFO: Logging in as Newbie (ascension 6)", 'INFO: server settings are recent ("90",Nothing)',
                     '  loading character state', '  loading ascension state', '  loading day state',
                     'INFO: settings loaded: ["character","ascension","day"]', 'DEBUG login.php contents: ""'):
            self.assertTrue(self.console_has(proxy, line), "%s\n%s" % (line, proxy.output()))
        self.assertNotIn(new_sid, proxy.output())  # the cookie's value is never printed

        # A later page of the new session sees the state taken over.
        self.assertTrue(browse(proxy, "/readstate.php", new_sid)[2].startswith("e2e=none goal=hardcore"))

        # The finished run's log is compressed; the current one stays as it is.
        old = os.path.join(self.raw_dir(proxy), "Newbie-4.ascension-log.sqlite3")
        self.assertTrue(wait_until(lambda: os.path.exists(old + ".bz2") and not os.path.exists(old)),
                        sorted(os.listdir(self.raw_dir(proxy))))
        self.assertTrue(os.path.exists(os.path.join(self.raw_dir(proxy), "Newbie-6.ascension-log.sqlite3")))

    def test_login_reply_without_a_cookie_is_shown_through_the_printer(self):
        self.game.add_page("/login.php", "<html><body>Bad password.</body></html>", method="POST", public=True)
        proxy = self.start_proxy()
        status, headers, body = browse(proxy, "/login.php?from=form", form={"loginname": "newbie", "password": ""})
        self.assertEqual((status, headers), (200, HTML_HEADERS))
        self.assertEqual(body, '<html><body>Bad password.</body></html><!--printer:[("from","form"),("from","form"),'
                               '("loginname","newbie"),("password","********")]-->')
        for line in ("Error: No cookie from logging in!", "  headers: []", "  new_cookie = False",
                     "  url: %slogin.php?from=form" % self.game.url):
            self.assertTrue(self.console_has(proxy, line), "%s\n%s" % (line, proxy.output()))


class TlsGameBase(LocalPagesBase):
    """A fake game that speaks TLS only, under a test authority of its own (self.ca)."""

    def make_game(self):
        self.ca_dir = tempfile.mkdtemp(prefix="grumvale-ca-")
        self.addCleanup(shutil.rmtree, self.ca_dir, True)
        self.ca, cert, key = make_test_authority(self.ca_dir)
        return TlsFakeGame(cert, key).start()


class HttpsLoginTest(TlsGameBase):
    def test_login_with_a_password_goes_over_https_and_the_password_stays_secret(self):
        secret = "hunter2-very-secret"
        new_sid = self.game.add_session(name="Newbie", ascensions=5)
        self.game.add_page("/login.php", "<html><body>welcome</body></html>", method="POST", public=True,
                           location="/main.php", headers=[("Set-Cookie", "PHPSESSID=%s; path=/" % new_sid)])
        proxy = self.start_proxy(env={"SSL_CERT_FILE": self.ca})
        status, headers, body = browse(proxy, "/login.php", form={"loginname": "newbie", "password": secret})
        self.assertEqual(status, 302)
        # Over TLS only the cookies of the reply are kept: the browser gets no target.
        self.assertEqual(headers, [("Set-Cookie", "PHPSESSID=%s; path=/" % new_sid)] + HTML_HEADERS)
        self.assertEqual(body, "<html><body>welcome</body></html>")
        self.assertEqual(self.game.tls_requests(), ["/login.php"])
        self.assertEqual(self.game.last("/login.php").param("password"), secret)
        self.assertTrue(self.console_has(proxy, "Logging in over https..."), proxy.output())
        self.assertTrue(self.console_has(proxy, "INFO: Logging in as Newbie (ascension 6)"), proxy.output())
        # The new session's pages go over plain HTTP as ever.
        self.assertEqual(self.game.last("/api.php").header("Cookie"), "PHPSESSID=" + new_sid)

        self.assertNotIn(secret, proxy.output())
        for root in (proxy.workdir, proxy.env["GRUMVALE_DIRECTORY"]):
            for folder, _, files in os.walk(root):
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        self.assertNotIn(secret.encode(), f.read(), os.path.join(folder, name))


def connections_to(proxy, port):
    """The proxy's TCP connections to the port on 127.0.0.1 that are not closed yet, read from /proc."""
    inodes = {target[len("socket:["):-1] for _, target in proxy.descriptors() if target.startswith("socket:[")}
    found = 0
    with open("/proc/%d/net/tcp" % proxy.process.pid) as table:
        for line in list(table)[1:]:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if remote_port == port and fields[9] in inodes:
                found += 1
    return found


class TlsGameTest(TlsGameBase):
    """The game server over TLS: the connections of a session's pages are made ahead and resume the
    server's sessions, and none is kept once the player stops."""

    def test_pages_resume_tls_sessions_and_an_idle_proxy_keeps_no_connection(self):
        proxy = self.start_proxy(env={"SSL_CERT_FILE": self.ca,
                                      "GRUMVALE_SERVER": "https://127.0.0.1:%d/" % self.game.port})
        sid = self.game.add_session()
        for _ in range(4):
            status, _, body = browse(proxy, "/main.php", sid)
            self.assertEqual(status, 200, body)
        paths = self.game.tls_requests()
        self.assertGreaterEqual(paths.count("/main.php"), 4)
        resumed = self.game.tls_resumed()
        # The connections made before the server gave its first session cannot resume one; those made
        # for the later pages and their status requests all do.
        self.assertFalse(resumed[0])
        self.assertTrue(all(resumed[-3:]), list(zip(paths, resumed)))
        # The connections made ready for what comes next are closed after their idle life.
        self.assertTrue(wait_until(lambda: connections_to(proxy, self.game.port) == 0),
                        connections_to(proxy, self.game.port))


if __name__ == "__main__":
    main()
