"""A real browser against the built proxy: Debian's headless Chromium, driven through chromedriver's
WebDriver HTTP API, plays a page of the fake game with the proxy as the site it talks to.

The page carries a small script that polls chat through the proxy (fakegame.chat_poll_page); the test
waits, with a bounded poll of the DOM, until its answer is written into the page, checks the marks the
fixture scripts left and saves a screenshot in the build folder. Chromium and chromedriver missing is a
failure that names the packages, never a skip.
"""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import fakegame
from harness import free_port, main, wait_until
from test_pipelines import PipelineTest

CHROMIUM = os.environ.get("GRUMVALE_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("GRUMVALE_CHROMEDRIVER", "/usr/bin/chromedriver")
BUILD_DIR = os.environ.get("GRUMVALE_BUILD_DIR", os.getcwd())
SCREENSHOT = "browser-play.png"
DRIVER_START_TIMEOUT = 30.0   # chromedriver answering /status
SESSION_TIMEOUT = 120.0       # the browser starting, for one WebDriver command at most
PAGE_LOAD_TIMEOUT = 60.0      # one navigation
CHAT_TIMEOUT = 30.0           # the page's chat poll writing its answer into the DOM
BROWSER_ARGS = [
    "--headless=new",
    "--no-sandbox",                 # the sandbox refuses to run as root, as CI does
    "--disable-gpu",
    "--disable-dev-shm-usage",      # containers give /dev/shm a few megabytes
    "--window-size=1024,768",
    "--no-proxy-server",            # talk to the proxy under test directly, whatever the environment says
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",  # nothing beyond 127.0.0.1
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--disable-default-apps",
]
# Every comment node of the document, in document order (the marks land after </html>, so they are
# children of the document, not of <html>), and what the page's script made of the chat poll.
READ_PAGE = """
const walker = document.createTreeWalker(document, NodeFilter.SHOW_COMMENT);
const comments = [];
while (walker.nextNode()) comments.push(walker.currentNode.data);
const chat = document.getElementById('chat');
const heading = document.getElementById('heading');
return {title: document.title, heading: heading && heading.textContent, comments: comments,
        chat_state: chat && chat.dataset.state, chat: chat && chat.textContent};
"""
FRIEND_MESSAGE = {"msg": "the cake is in the oven", "type": "public", "mid": "41", "channel": "clan",
                  "who": {"name": "Friend", "id": "9"}, "time": "1700000041"}


def require_executable(path, package):
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise AssertionError("%s is missing: the browser test needs the Debian package %s (make test installs it)"
                             % (path, package))


class WebDriverError(AssertionError):
    pass


class ChromeDriver:
    """A chromedriver process on a free loopback port and one browser session in it."""

    def __init__(self, workdir):
        self.port = free_port()
        self.log_path = os.path.join(workdir, "chromedriver.log")
        self.profile = os.path.join(workdir, "profile")
        # The test talks to loopback only: no proxy from the environment.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        # The browser keeps crash reports and settings under the home folder: a throwaway one, too.
        env = dict(os.environ, HOME=workdir, XDG_CONFIG_HOME=os.path.join(workdir, "config"),
                   XDG_CACHE_HOME=os.path.join(workdir, "cache"))
        self.process = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port, "--log-path=" + self.log_path],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.STDOUT, start_new_session=True, env=env)
        self.session = None
        if not wait_until(self._ready, DRIVER_START_TIMEOUT, interval=0.1):
            self.stop()
            raise AssertionError("chromedriver did not answer within %.0f s; its log:\n%s"
                                 % (DRIVER_START_TIMEOUT, self.log()))

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("chromedriver ended with %d; its log:\n%s" % (self.process.returncode, self.log()))
        try:
            return self._call("GET", "/status", timeout=2.0).get("ready", False)
        except (OSError, WebDriverError):
            return False

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return "(no log)"

    def _call(self, method, path, body=None, timeout=SESSION_TIMEOUT):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with self._opener.open(request, timeout=timeout) as reply:
                answer = json.load(reply)
        except urllib.error.HTTPError as e:
            answer = json.loads(e.read() or b"{}")
            raise WebDriverError("%s %s: %s" % (method, path, answer.get("value", answer))) from None
        return answer.get("value")

    def start_session(self):
        value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "pageLoadStrategy": "normal",
            "timeouts": {"pageLoad": int(PAGE_LOAD_TIMEOUT * 1000), "script": 10000},
            "goog:chromeOptions": {"binary": CHROMIUM, "args": BROWSER_ARGS + ["--user-data-dir=" + self.profile]},
        }}})
        self.session = value["sessionId"]
        return value["capabilities"]

    def command(self, method, name, body=None):
        return self._call(method, "/session/%s/%s" % (self.session, name), body)

    def navigate(self, url):
        self.command("POST", "url", {"url": url})

    def execute(self, script):
        return self.command("POST", "execute/sync", {"script": script, "args": []})

    def add_cookie(self, name, value):
        self.command("POST", "cookie", {"cookie": {"name": name, "value": value, "path": "/"}})

    def screenshot(self):
        return base64.b64decode(self.command("GET", "screenshot"))

    def stop(self):
        if self.session:
            try:
                self._call("DELETE", "/session/" + self.session, timeout=30.0)
            except (OSError, WebDriverError):
                pass  # the process group goes below in any case
            self.session = None
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)  # chromedriver's own group: it and the browser it started
                self.process.wait()


class BrowserTest(PipelineTest):
    def setUp(self):
        require_executable(CHROMIUM, "chromium")
        require_executable(CHROMEDRIVER, "chromium-driver")
        super().setUp()
        workdir = tempfile.mkdtemp(prefix="grumvale-browser-")
        self.addCleanup(shutil.rmtree, workdir, True)
        self.driver = ChromeDriver(workdir)
        self.addCleanup(self.driver.stop)
        self.driver.start_session()

    def read_page(self):
        return self.driver.execute(READ_PAGE)

    def wait_for_chat(self):
        page = {}

        def settled():
            page.update(self.read_page())
            return page.get("chat_state") != "pending"
        if not wait_until(settled, CHAT_TIMEOUT, interval=0.1):
            raise AssertionError("the page's chat poll did not finish within %.0f s; DOM: %s" % (CHAT_TIMEOUT, page))
        return page

    def test_player_page_renders_with_script_marks_and_chat_answered_through_the_relay(self):
        sid = self.game.add_session(name="Tester")
        self.game.add_page("/play.php", fakegame.chat_poll_page("Welcome to the fake game"))
        self.game.queue_chat(sid, {"msgs": [FRIEND_MESSAGE]})
        proxy = self.start_proxy()
        site = "http://127.0.0.1:%d" % proxy.port

        # The session cookie belongs to the proxy's site, where the player's browser keeps it.
        self.driver.navigate(site + "/grumvale-test")
        self.driver.add_cookie("PHPSESSID", sid)
        self.driver.navigate(site + "/play.php")

        page = self.wait_for_chat()
        self.assertEqual(page["title"], "Welcome to the fake game")
        self.assertEqual(page["heading"], "Welcome to the fake game")
        self.assertEqual(page["comments"], ["process:/play.php", "intercept", "automate", "printer"])
        self.assertEqual((page["chat_state"], page["chat"]), ("answered", "Friend: the cake is in the oven"))

        # The poll reached the game through the proxy, with the browser's session.
        polls = self.game.requests("/newchatmessages.php")
        self.assertEqual([(r.path, r.query, r.session) for r in polls], [("/newchatmessages.php", "lasttime=0", sid)])

        png = self.driver.screenshot()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        path = os.path.join(BUILD_DIR, SCREENSHOT)
        with open(path, "wb") as f:
            f.write(png)
        print("screenshot: " + path)


if __name__ == "__main__":
    main()
