"""The fake game server on its own: what it answers and what it records. No proxy runs here."""
import json
import re
import threading
import unittest
import urllib.parse

import fakegame
from fakegame import FakeGame
from harness import WAIT_SECONDS, main, parse_response, raw_request

CHALLENGE = re.compile(r'<input type=hidden name=challenge value="([0-9a-f]*)">')
STATUS_PATH = "/api.php?what=status,inventory&for=grumvale+1+by+Quarnel&format=json"


def send(game, target, method="GET", cookie=None, form=None, headers=()):
    """One request as the proxy sends it: the absolute URI in the request line, Connection close."""
    if target.startswith("/"):
        target = game.url.rstrip("/") + target
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % game.port]
    if cookie:
        lines.append("Cookie: PHPSESSID=" + cookie)
    lines += ["%s: %s" % h for h in headers]
    body = b""
    if form is not None:
        body = urllib.parse.urlencode(form).encode("utf-8")
        lines += ["Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(body)]
    lines.append("Connection: close")
    raw = raw_request(game.port, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
    status, reply_headers, reply_body = parse_response(raw)
    return int(status.split()[1]), dict(reply_headers), reply_body


class FakeGameTest(unittest.TestCase):
    def setUp(self):
        self.game = FakeGame().start()
        self.addCleanup(self.game.stop)

    def test_status_reply_per_session_mode(self):
        sid = self.game.add_session(name="Tester", ascensions=3, daysthisrun=2, turnsplayed=100, playerid=77,
                                    inventory={42: 3})
        status, headers, body = send(self.game, STATUS_PATH, cookie=sid)
        self.assertEqual(status, 200)
        reply = json.loads(body)
        self.assertEqual(reply["status"], {"name": "Tester", "playerid": "77", "ascensions": "3",
                                           "daysthisrun": "2", "turnsplayed": "100",
                                           "pwd": self.game.session(sid).pwd})
        self.assertEqual(reply["inventory"], {"42": 3})
        self.assertRegex(self.game.session(sid).pwd, "^[0-9a-f]{32}$")

        cases = [(fakegame.AFTERLIFE, sid, 302, "/afterlife.php"),
                 (fakegame.LOGGED_OUT, sid, 302, "/login.php"),
                 (fakegame.LOGGED_IN, "unknown", 302, "/login.php"),
                 (fakegame.LOGGED_IN, None, 302, "/login.php"),
                 (fakegame.INVALID_JSON, sid, 200, None)]
        for mode, cookie, want_status, want_location in cases:
            self.game.session(sid).mode = mode
            status, headers, body = send(self.game, STATUS_PATH, cookie=cookie)
            self.assertEqual((status, headers.get("Location")), (want_status, want_location), (mode, cookie))
        self.assertRaises(ValueError, json.loads, body)

    def test_requests_are_recorded_and_pages_served_per_method(self):
        sid = self.game.add_session()
        self.game.add_page("/inventory.php", "listing", headers=[("Set-Cookie", "a=b")])
        self.game.add_page("/inventory.php", "used it", method="POST")
        self.game.add_page("/moved.php", location="/main.php")
        self.game.add_page("/favicon.ico", b"\x00icon", public=True, content_type="image/x-icon")

        status, headers, body = send(self.game, "/inventory.php?which=2", method="POST", cookie=sid,
                                     form=[("action", "use"), ("whichitem", "a b&c")],
                                     headers=[("User-Agent", "browser 1.0")])
        self.assertEqual((status, body), (200, b"used it"))
        req = self.game.last("/inventory.php")
        self.assertEqual((req.method, req.path, req.query, req.session), ("POST", "/inventory.php", "which=2", sid))
        self.assertEqual(req.target, self.game.url + "inventory.php?which=2")
        self.assertEqual(req.form, [("action", "use"), ("whichitem", "a b&c")])
        self.assertEqual(req.body, b"action=use&whichitem=a+b%26c")
        self.assertEqual(req.params, [("which", "2"), ("action", "use"), ("whichitem", "a b&c")])
        self.assertEqual(req.header("user-agent"), "browser 1.0")
        self.assertEqual(req.header("Cookie"), "PHPSESSID=" + sid)

        status, headers, body = send(self.game, "/inventory.php", cookie=sid)
        self.assertEqual((status, headers["Set-Cookie"], body), (200, "a=b", b"listing"))
        status, headers, body = send(self.game, "/moved.php", cookie=sid)
        self.assertEqual((status, headers["Location"]), (302, "/main.php"))
        self.assertEqual(send(self.game, "/inventory.php")[1]["Location"], "/login.php")
        self.assertEqual(send(self.game, "/favicon.ico")[2], b"\x00icon")
        self.assertEqual(send(self.game, "/nowhere.php", cookie=sid)[0], 404)
        self.assertEqual([r.path for r in self.game.requests()],
                         ["/inventory.php"] * 2 + ["/moved.php", "/inventory.php", "/favicon.ico", "/nowhere.php"])

    def test_gated_page_waits_while_other_requests_are_answered(self):
        sid = self.game.add_session()
        gate = threading.Event()
        self.game.add_page("/slow.php", "at last", gate=gate)
        result = []
        fetch = threading.Thread(target=lambda: result.append(send(self.game, "/slow.php", cookie=sid)))
        fetch.start()
        self.game.wait_for_request("/slow.php")
        self.assertEqual(send(self.game, "/newchatmessages.php?j=1", cookie=sid)[2], b'{"msgs":[]}')
        self.assertEqual(result, [])
        gate.set()
        fetch.join(WAIT_SECONDS)
        self.assertEqual(result[0][2], b"at last")

    def test_chat_submit_poll_and_whois(self):
        sid = self.game.add_session(name="Tester", playerid=77)
        self.game.add_player("Other Guy", 555)
        status, headers, body = send(self.game, "/submitnewchat.php?playerid=77&pwd=x&graf=hello+there&j=1",
                                     cookie=sid)
        self.assertEqual(headers["Content-Type"], fakegame.JSON)
        self.assertEqual(json.loads(body), {"output": "", "msgs": [
            {"msg": "hello there", "type": "public", "mid": "1", "who": {"name": "Tester", "id": "77"},
             "channel": "clan", "time": str(fakegame.CHAT_EPOCH + 1)}]})

        # The proxy's whois lookup: no j, the link in the HTML output.
        body = send(self.game, "/submitnewchat.php?pwd=x&graf=%2Fwhois+other+guy", cookie=sid)[2]
        self.assertEqual(body, b'<a target=mainpane href="showplayer.php?who=555"><b>Other Guy</b></a> (#555)')
        self.assertEqual(self.game.submitted_grafs(), ["hello there", "/whois other guy"])

        canned = {"msgs": [{"type": "private", "time": "5", "msg": "psst", "who": {"id": "9", "name": "x"}}]}
        self.game.queue_chat(sid, canned)
        self.game.queue_chat(sid, "not json")
        self.game.queue_chat(sid, "sent elsewhere", path="/submitnewchat.php")
        self.assertEqual(json.loads(send(self.game, "/newchatmessages.php?lasttime=0&j=1", cookie=sid)[2]), canned)
        self.assertEqual(send(self.game, "/newchatmessages.php?j=1", cookie=sid)[2], b"not json")
        self.assertEqual(send(self.game, "/newchatmessages.php?j=1", cookie=sid)[2], b'{"msgs":[]}')
        self.assertEqual(send(self.game, "/submitnewchat.php?graf=x&j=1", cookie=sid)[2], b"sent elsewhere")

    def test_actionbar_fetch_and_store_per_character(self):
        sid = self.game.add_session(name="Tester")
        fetch = "/actionbar.php?action=fetch&for=grumvale+1+by+Quarnel&format=json"
        self.assertEqual(send(self.game, fetch, cookie=sid)[2].decode(), fakegame.DEFAULT_ACTIONBAR)
        bar = '{"whichpage":0,"grumvale state":{"character":{"name":"Tester","state":"fromList []"}}}'
        status = send(self.game, "/actionbar.php", method="POST", cookie=sid,
                      form=[("action", "set"), ("for", "grumvale 1 by Quarnel"), ("format", "json"), ("bar", bar),
                            ("pwd", self.game.session(sid).pwd)])[0]
        self.assertEqual(status, 200)
        # A new login of the same character sees what was stored.
        other = self.game.add_session(name="Tester")
        self.assertEqual(send(self.game, fetch, cookie=other)[2].decode(), bar)
        self.assertEqual(self.game.actionbar("Tester"), bar)
        self.assertEqual(send(self.game, "/actionbar.php?action=bogus", cookie=sid)[0], 400)

    def test_login_with_challenge(self):
        self.game.add_account("Tester", "hash123", ascensions=5, playerid=77)

        def login(password_hash, name="tester", challenge=None):
            if challenge is None:
                status, _, page = send(self.game, "/")
                challenges = CHALLENGE.findall(page.decode())
                self.assertEqual((status, len(challenges)), (200, 1))
                challenge = challenges[0]
            reply = send(self.game, "/login.php", method="POST",
                         form=[("loginname", name), ("challenge", challenge),
                               ("response", fakegame.challenge_response(password_hash, challenge)),
                               ("secure", "1"), ("loggingin", "Yup.")])
            return reply, challenge

        for password_hash, name in [("wrong", "Tester"), ("hash123", "nobody")]:
            (status, headers, _), _ = login(password_hash, name)
            self.assertEqual(status, 200)
            self.assertNotIn("Set-Cookie", headers)
        (status, headers, _), challenge = login("hash123")
        self.assertEqual((status, headers["Location"]), (302, "/main.php"))
        sid = re.fullmatch(r"PHPSESSID=([0-9a-f]+); path=/; httponly", headers["Set-Cookie"]).group(1)
        self.assertEqual(json.loads(send(self.game, STATUS_PATH, cookie=sid)[2])["status"]["name"], "Tester")
        self.assertEqual(send(self.game, "/", cookie=sid)[1]["Location"], "/main.php")
        # A challenge counts once.
        self.assertNotIn("Set-Cookie", login("hash123", challenge=challenge)[0][1])

        # Logging out ends the session.
        self.assertEqual(send(self.game, "/logout.php", cookie=sid)[1]["Location"], "/login.php")
        self.assertEqual(send(self.game, "/main.php", cookie=sid)[1]["Location"], "/login.php")


if __name__ == "__main__":
    main()
