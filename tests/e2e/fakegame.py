"""A fake game server for the end-to-end tests: the few game paths the proxy talks to, on 127.0.0.1.

    with FakeGame() as game:
        sid = game.add_session(name="Tester", ascensions=3, daysthisrun=2, turnsplayed=100)
        game.add_page("/main.php", "<html><body>main</body></html>")
        # start the proxy with GRUMVALE_SERVER=game.url, browse with the cookie "PHPSESSID=" + sid
        game.requests("/main.php")[0].header("Cookie")

Sessions are known by their PHPSESSID cookie. A request without a known, logged-in session is sent to
"/login.php" (302), as the game does; "/" and "/login.php" serve the login form with a challenge. Every
request is recorded as a `Request`, in arrival order, before it is answered. Everything is deterministic:
session ids, pwd values, challenges and chat message ids and times come from counters.

Methods tests call: add_session, session, add_account, add_player, add_page, set_item, queue_chat,
set_actionbar, actionbar, requests, last, wait_for_request, submitted_grafs, clear_requests; and the
function challenge_response.
The paths the fake answers itself:
- "/api.php": what=status,inventory gives {"status": {...}, "inventory": {...}} from the session;
  what=item gives the object set with set_item (or {}). The session's mode changes the status answer.
- "/actionbar.php": action=fetch gives the character's action-bar text; a form POST with action=set
  stores the field "bar" as the new text, unchanged.
- "/newchatmessages.php": the next canned reply for the session, or {"msgs": []}.
- "/submitnewchat.php": the next canned reply, or else "/whois NAME" answers the player's link and any
  other "graf" is echoed as a public message of the session's character. With j=1 the answer is JSON,
  without it the game's HTML output (the proxy's whois lookup reads the link from that text).
- "/logout.php": ends the session and sends the browser to "/login.php".
- "/main.php", "/inventory.php", "/afterlife.php": small default pages, unless a test adds its own.
A page added with add_page wins over all of these for a logged-in session; one added with public=True
is served to anyone and wins also over the login form.
"""
import collections
import hashlib
import html
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import WAIT_SECONDS

# Session modes: how the game treats the session's requests.
LOGGED_IN = "logged in"          # everything is served
LOGGED_OUT = "not logged in"     # every request goes to "/login.php", as for an unknown cookie
AFTERLIFE = "afterlife"          # every request but "/afterlife.php" and "/logout.php" goes to "/afterlife.php"
INVALID_JSON = "invalid json"    # served, but the API status answer is not JSON

INVALID_STATUS_TEXT = "<html><body>This is not the JSON you are looking for.</body></html>"
DEFAULT_ACTIONBAR = '{"whichpage":0,"pages":[[],[],[]]}'
DEFAULT_PAGES = {
    "/main.php": "<html><body>Main page.</body></html>",
    "/inventory.php": "<html><body>Your inventory.</body></html>",
    "/afterlife.php": "<html><body>The afterlife.</body></html>",
}
CHAT_CHANNEL = "clan"
CHAT_EPOCH = 1700000000  # chat message times count up from here, one second per message
STOP_POLL = 0.05         # seconds between the server loop's looks at stop
GATE_TIMEOUT = 2 * WAIT_SECONDS  # a gated page answers anyway after this long, so no test hangs on it
HTML = "text/html; charset=UTF-8"
JSON = "application/json; charset=UTF-8"


def md5_hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def challenge_response(password_hash, challenge):
    """What a client sends as "response" for a login challenge."""
    return md5_hex(password_hash + ":" + challenge)


def form_pairs(text):
    return urllib.parse.parse_qsl(text, keep_blank_values=True, encoding="utf-8", errors="replace")


@dataclass
class Request:
    """One request as it reached the fake."""
    method: str
    target: str          # the request line's target: a path or, from the proxy, an absolute URI
    path: str
    query: str           # without the "?"
    headers: list        # (name, value) pairs in the order received
    body: bytes
    form: list           # (name, value) pairs of a form body; empty for other bodies
    session: object      # the PHPSESSID cookie value, or None

    @property
    def query_params(self):
        return form_pairs(self.query)

    @property
    def params(self):
        """Query parameters, then form fields, as the game reads them."""
        return self.query_params + self.form

    def param(self, name, default=None):
        return next((v for n, v in self.params if n == name), default)

    def header(self, name, default=None):
        return next((v for n, v in self.headers if n.lower() == name.lower()), default)


@dataclass
class Session:
    """A logged-in character; tests may change the fields while the fake runs."""
    sid: str
    name: str
    ascensions: int      # completed runs: the run in progress is ascensions + 1
    daysthisrun: int
    turnsplayed: int
    pwd: str
    playerid: int
    inventory: dict = field(default_factory=dict)    # item id -> count
    status_extra: dict = field(default_factory=dict)  # more or overriding members of "status"
    mode: str = LOGGED_IN
    chat: dict = field(default_factory=lambda: collections.defaultdict(collections.deque))

    def status_object(self):
        # The game writes its numbers as JSON strings; the proxy reads both.
        status = {"name": self.name, "playerid": str(self.playerid), "ascensions": str(self.ascensions),
                  "daysthisrun": str(self.daysthisrun), "turnsplayed": str(self.turnsplayed), "pwd": self.pwd}
        status.update(self.status_extra)
        return status


@dataclass
class Page:
    body: bytes
    status: int
    headers: list
    delay: float
    gate: object
    public: bool


class FakeGame:
    """The fake game server; use as a context manager (or call start and stop)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._sessions = {}
        self._accounts = {}      # login name, lower case -> (password hash, session fields)
        self._players = {}       # player name, lower case -> (name, id)
        self._pages = {}         # (method or None, path) -> Page
        self._items = {}
        self._actionbars = {}    # character name -> action-bar text
        self._challenges = set()
        self._requests = []
        self._counter = 0        # session ids and challenges
        self._chat_mid = 0       # ids of echoed chat messages
        self._server = None
        self._thread = None

    # Life cycle

    def start(self):
        handler = type("Handler", (_Handler,), {"game": self})
        self._server = _Server(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(STOP_POLL,), name="fakegame",
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        """The base URL to give the proxy as GRUMVALE_SERVER."""
        return "http://127.0.0.1:%d/" % self.port

    # Set-up

    def add_session(self, name="Tester", ascensions=3, daysthisrun=2, turnsplayed=100, pwd=None, playerid=1234,
                    inventory=None, mode=LOGGED_IN, sid=None):
        """Creates a logged-in session and returns its PHPSESSID cookie value."""
        with self._lock:
            sid = sid or self._next_hex("session")[:26]
            self._sessions[sid] = Session(sid, name, ascensions, daysthisrun, turnsplayed,
                                          pwd or md5_hex("pwd " + sid), playerid, dict(inventory or {}), mode=mode)
            self._players[name.lower()] = (name, playerid)
            return sid

    def session(self, sid):
        """The Session of a cookie value, to read or change (mode, turnsplayed, inventory...)."""
        with self._lock:
            return self._sessions[sid]

    def add_account(self, login_name, password_hash, **session_fields):
        """An account that "/login.php" accepts; a successful login makes a session with these fields
        (the add_session arguments; the character name defaults to the login name)."""
        session_fields.setdefault("name", login_name)
        with self._lock:
            self._accounts[login_name.lower()] = (password_hash, session_fields)

    def add_player(self, name, playerid):
        """A player that "/whois" knows besides the characters of the sessions."""
        with self._lock:
            self._players[name.lower()] = (name, playerid)

    def add_page(self, path, body="", status=200, headers=(), method=None, location=None, delay=0.0, gate=None,
                 public=False, content_type=HTML):
        """Serves body (str or bytes) at path, for one method or (None) all. location makes it a redirect
        (status 302 unless given). delay seconds, or waiting for the threading.Event gate (at most
        GATE_TIMEOUT), make it slow. public pages are served without a session."""
        headers = [("Content-Type", content_type)] + list(headers)
        if location is not None:
            headers.append(("Location", location))
            status = 302 if status == 200 else status
        body = body.encode("utf-8") if isinstance(body, str) else body
        with self._lock:
            self._pages[(method, path)] = Page(body, status, headers, delay, gate, public)

    def set_item(self, item_id, obj):
        with self._lock:
            self._items[str(item_id)] = obj

    def queue_chat(self, sid, reply, path="/newchatmessages.php"):
        """Queues the answer to the session's next chat poll (or, with path "/submitnewchat.php", submit):
        a dict or list is sent as JSON, a str or bytes as it is."""
        with self._lock:
            self._sessions[sid].chat[path].append(reply)

    def set_actionbar(self, name, text):
        """The character's action-bar text as "/actionbar.php" will give it (need not be JSON)."""
        with self._lock:
            self._actionbars[name] = text

    def actionbar(self, name):
        """The character's action-bar text as last stored."""
        with self._lock:
            return self._actionbars.get(name, DEFAULT_ACTIONBAR)

    # What reached the game

    def requests(self, path=None):
        """The recorded requests, all or those of one path, in arrival order."""
        with self._lock:
            return [r for r in self._requests if path is None or r.path == path]

    def last(self, path):
        found = self.requests(path)
        if not found:
            raise AssertionError("no request for %s; got %s" % (path, [r.path for r in self.requests()]))
        return found[-1]

    def wait_for_request(self, path, count=1, timeout=WAIT_SECONDS):
        """Waits (bounded) until count requests of path have arrived; returns them."""
        deadline = time.monotonic() + timeout
        while len(self.requests(path)) < count:
            if time.monotonic() > deadline:
                raise AssertionError("%d request(s) for %s did not arrive; got %s"
                                     % (count, path, [r.path for r in self.requests()]))
            time.sleep(0.01)
        return self.requests(path)

    def submitted_grafs(self):
        """The "graf" of every chat submission, in order."""
        return [r.param("graf") for r in self.requests("/submitnewchat.php")]

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    # Inside: called by the handler threads

    def answered(self, req):
        """Called once the answer to the request has been written; a subclass may note the moment."""

    def _next_hex(self, what):
        self._counter += 1
        return md5_hex("%s %d" % (what, self._counter))

    def _answer(self, req):
        """(status, headers, body) for one recorded request."""
        with self._lock:
            self._requests.append(req)
            page = self._pages.get((req.method, req.path)) or self._pages.get((None, req.path))
            session = self._sessions.get(req.session)
        if page and page.public:
            return self._serve_page(page)
        if req.path in ("/", "/login.php"):
            return self._login(req, session)
        if session is None or session.mode == LOGGED_OUT:
            return redirect("/login.php")
        if session.mode == AFTERLIFE and req.path not in ("/afterlife.php", "/logout.php"):
            return redirect("/afterlife.php")
        if page:
            return self._serve_page(page)
        builtin = {"/api.php": self._api, "/actionbar.php": self._actionbar, "/logout.php": self._logout,
                   "/newchatmessages.php": self._chat_poll, "/submitnewchat.php": self._chat_submit}.get(req.path)
        if builtin:
            return builtin(req, session)
        if req.path in DEFAULT_PAGES:
            return 200, [("Content-Type", HTML)], DEFAULT_PAGES[req.path].encode("utf-8")
        return 404, [("Content-Type", HTML)], b"<html><body>Not found.</body></html>"

    @staticmethod
    def _serve_page(page):
        if page.delay:
            time.sleep(page.delay)
        if page.gate is not None:
            page.gate.wait(GATE_TIMEOUT)
        return page.status, list(page.headers), page.body

    def _api(self, req, session):
        what = (req.param("what") or "").split(",")
        if "item" in what:
            with self._lock:
                return json_reply(self._items.get(req.param("id"), {}))
        if session.mode == INVALID_JSON:
            return 200, [("Content-Type", JSON)], INVALID_STATUS_TEXT.encode("utf-8")
        reply = {}
        if "status" in what:
            reply["status"] = session.status_object()
        if "inventory" in what:
            reply["inventory"] = {str(k): v for k, v in session.inventory.items()}
        return json_reply(reply)

    def _actionbar(self, req, session):
        action = req.param("action")
        if action == "fetch":
            return 200, [("Content-Type", JSON)], self.actionbar(session.name).encode("utf-8")
        if action == "set" and req.param("bar") is not None:
            self.set_actionbar(session.name, req.param("bar"))
            return json_reply({})
        return 400, [("Content-Type", HTML)], b"Unknown action-bar request."

    def _logout(self, req, session):
        with self._lock:
            self._sessions.pop(session.sid, None)
        return redirect("/login.php")

    def _canned_chat(self, req, session):
        with self._lock:
            queue = session.chat[req.path]
            return queue.popleft() if queue else None

    def _chat_poll(self, req, session):
        reply = self._canned_chat(req, session)
        return chat_reply({"msgs": []} if reply is None else reply)

    def _chat_submit(self, req, session):
        reply = self._canned_chat(req, session)
        if reply is not None:
            return chat_reply(reply)
        graf = req.param("graf") or ""
        msgs = []
        if graf.startswith("/whois "):
            name = graf[len("/whois "):].strip()
            with self._lock:
                player = self._players.get(name.lower())
            if player:
                output = ('<a target=mainpane href="showplayer.php?who=%d"><b>%s</b></a> (#%d)'
                          % (player[1], html.escape(player[0]), player[1]))
            else:
                output = "Unknown player: %s" % html.escape(name)
        else:
            with self._lock:
                self._chat_mid += 1
                mid = self._chat_mid
            msgs.append({"msg": graf, "type": "public", "mid": str(mid), "who": {"name": session.name,
                         "id": str(session.playerid)}, "channel": CHAT_CHANNEL, "time": str(CHAT_EPOCH + mid)})
            output = ""
        if req.param("j") == "1":
            return chat_reply({"msgs": msgs, "output": output})
        return 200, [("Content-Type", HTML)], output.encode("utf-8")

    def _login(self, req, session):
        if req.method == "POST" and req.path == "/login.php":
            return self._login_post(req)
        if req.path == "/" and session is not None and session.mode != LOGGED_OUT:
            return redirect("/main.php")
        with self._lock:
            challenge = self._next_hex("challenge")
            self._challenges.add(challenge)
        return 200, [("Content-Type", HTML)], login_form(challenge).encode("utf-8")

    def _login_post(self, req):
        """Accepts the login form when "response" is md5(password hash ":" challenge) for a challenge
        this fake gave out and that was not used yet; answers with the new session's cookie."""
        name, challenge, response = (req.param(n) or "" for n in ("loginname", "challenge", "response"))
        with self._lock:
            account = self._accounts.get(name.lower())
            known = challenge in self._challenges
            self._challenges.discard(challenge)
        if not account or not known or response != challenge_response(account[0], challenge):
            return 200, [("Content-Type", HTML)], b"<html><body>Login failed. Bad password.</body></html>"
        sid = self.add_session(**account[1])
        return 302, [("Set-Cookie", "PHPSESSID=%s; path=/; httponly" % sid), ("Location", "/main.php"),
                     ("Content-Type", HTML)], b""


def redirect(location):
    return 302, [("Location", location), ("Content-Type", HTML)], b""


def json_reply(obj):
    return 200, [("Content-Type", JSON)], json.dumps(obj, separators=(",", ":")).encode("utf-8")


def chat_reply(reply):
    if isinstance(reply, (dict, list)):
        return json_reply(reply)
    return 200, [("Content-Type", JSON)], reply.encode("utf-8") if isinstance(reply, str) else reply


def login_form(challenge):
    return ("<html><body><form action=login.php method=post name=Login>"
            '<input type=hidden name=challenge value="%s">'
            '<input type=hidden name=response value="">'
            "<input type=hidden name=secure value=1>"
            '<input type=text name=loginname value="">'
            '<input type=password name=password value="">'
            '<input type=submit name=loggingin value="Yup.">'
            "</form></body></html>") % challenge


class _Server(ThreadingHTTPServer):
    # A real server's listen queue, not Python's 5: the proxy makes connections ahead of its
    # exchanges, and a full queue drops their SYNs.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A proxy that ends (or gives up on a request) while its answer is being written is no fault of
        # the fake; anything else is printed as usual.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    game = None  # set per server by FakeGame.start

    def do_GET(self):
        self._handle()

    do_POST = do_GET

    def _handle(self):
        target = urllib.parse.urlsplit(self.path)
        headers = list(self.headers.items())
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        is_form = (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded")
        form = form_pairs(body.decode("utf-8", errors="replace")) if is_form else []
        req = Request(self.command, self.path, target.path or "/", target.query, headers, body, form,
                      session_cookie(headers))
        status, reply_headers, reply_body = self.game._answer(req)
        self.send_response_only(status)
        for name, value in reply_headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply_body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply_body)
        self.wfile.flush()
        self.game.answered(req)
        self.close_connection = True

    def log_message(self, *args):
        pass  # the tests look at the recorded requests, not at a log


def session_cookie(headers):
    for name, value in headers:
        if name.lower() == "cookie":
            for part in value.split(";"):
                key, _, val = part.strip().partition("=")
                if key == "PHPSESSID":
                    return val
    return None


# A page for a real browser: a script in it polls chat once through the site that served it (the proxy)
# and writes the answer into the element "chat", whose data-state goes from "pending" to "answered" (or
# "failed" with the error as its text). Serve it with add_page.
CHAT_POLL_PATH = "/newchatmessages.php?lasttime=0"


def chat_poll_page(heading):
    return ("<!DOCTYPE html><html><head><meta charset=utf-8><title>%s</title></head><body>"
            '<h1 id="heading">%s</h1>'
            '<pre id="chat" data-state="pending">waiting for chat</pre>'
            "<script>\n"
            "const chat = document.getElementById('chat');\n"
            "fetch('%s', {credentials: 'same-origin'})\n"
            "  .then(reply => reply.ok ? reply.json() : Promise.reject(new Error('status ' + reply.status)))\n"
            "  .then(body => {\n"
            "    chat.textContent = body.msgs.map(m => m.who.name + ': ' + m.msg).join('\\n');\n"
            "    chat.dataset.state = 'answered';\n"
            "  })\n"
            "  .catch(error => { chat.textContent = String(error); chat.dataset.state = 'failed'; });\n"
            "</script></body></html>") % (html.escape(heading), html.escape(heading), CHAT_POLL_PATH)


# ---------------------------------------------------------------------------------------------
# The game behind TLS as well: the login form may be sent over HTTPS to the same host and port as
# the plain page requests.

def make_test_authority(folder):
    """A throw-away certificate authority and a server certificate for 127.0.0.1 signed by it, made
    with the openssl command. Returns (authority certificate file, server certificate file, key file)."""
    import subprocess

    def path(name):
        return os.path.join(folder, name)

    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Grumvale test authority",
        "-keyout", path("ca.key"), "-out", path("ca.pem"))
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", path("server.key"),
        "-out", path("server.csr"))
    with open(path("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
        "-CAcreateserial", "-days", "2", "-extfile", path("server.ext"), "-out", path("server.pem"))
    return path("ca.pem"), path("server.pem"), path("server.key")


class TlsFakeGame(FakeGame):
    """The fake game on one port that answers TLS connections (told apart by their first byte, a TLS
    handshake record) as well as plain ones. tls_requests() lists the paths that came over TLS,
    tls_resumed() whether each of those came on a connection that resumed an earlier session."""

    def __init__(self, certfile, keyfile):
        super().__init__()
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(certfile, keyfile)
        self._tls_paths = []
        self._tls_resumed = []

    def start(self):
        handler = type("Handler", (_TlsAwareHandler,), {"game": self})
        self._server = _SniffingServer(("127.0.0.1", 0), handler, self._tls)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(STOP_POLL,), name="fakegame-tls",
                                        daemon=True)
        self._thread.start()
        return self

    def tls_requests(self):
        with self._lock:
            return list(self._tls_paths)

    def tls_resumed(self):
        with self._lock:
            return list(self._tls_resumed)


class _SniffingServer(_Server):
    def __init__(self, address, handler, tls):
        super().__init__(address, handler)
        self._tls_context = tls

    def finish_request(self, request, client_address):
        # Runs on the connection's own thread: a slow handshake holds up no one else.
        request.settimeout(WAIT_SECONDS)
        wrapped = None
        try:
            if request.recv(1, socket.MSG_PEEK) == b"\x16":
                wrapped = self._tls_context.wrap_socket(request, server_side=True)
        except OSError:  # ssl.SSLError included: a failed handshake ends the connection
            return
        try:
            super().finish_request(wrapped or request, client_address)
        finally:
            if wrapped is not None:
                wrapped.close()


class _TlsAwareHandler(_Handler):
    def _handle(self):
        if isinstance(self.connection, ssl.SSLSocket):
            with self.game._lock:
                self.game._tls_paths.append(urllib.parse.urlsplit(self.path).path)
                self.game._tls_resumed.append(self.connection.session_reused)
        super()._handle()
