"""Bot mode: the challenge login without a browser, the bot script's page requests, and the failures that
end it before (or after) it reaches the game.

The bot talks to the built-in game server; GRUMVALE_USE_PROXY_SERVER points its plain-HTTP requests at
the fake game, which so receives absolute request targets for the built-in host.
"""
import os
import subprocess
import unittest

from fakegame import FakeGame, challenge_response, md5_hex, session_cookie
from harness import BINARY, WAIT_SECONDS, Proxy, main

DEFAULT_SERVER = "http://www.game.example/"
LOGIN = "bot-login-7"
PASSWORD_HASH = md5_hex("correct horse")
SCRIPT = "./bots/my bot.lua"  # a blank and a "./": the user agent carries the path exactly as given
USER_AGENT = "grumvale/3.9-prebeta-duzavozu (linux) BotScript/0.1 (./bots/my bot.lua)"
BOT_SCRIPT = """return function(args)
  local text = raw_submit_page("GET", "/bot-page.php")
  raw_submit_page("GET", "/bot-report.php",
                  { { key = "state", value = tostring(can_read_state()) }, { key = "text", value = text } })
end
"""
INFO_LOGS = ["files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"]


class BotRun:
    """One bot-mode run in a fresh working directory, with standard output and error kept apart."""

    def __init__(self, proxy, returncode, stdout, stderr):
        self.proxy = proxy
        self.returncode = returncode
        self.stdout = stdout.decode("latin-1")
        self.stderr = stderr.decode("latin-1")

    def lines(self):
        return self.stdout.splitlines()

    def info_log(self, name):
        with open(os.path.join(self.proxy.workdir, "logs", "info", name), encoding="latin-1") as f:
            return f.read()


class BotModeTest(unittest.TestCase):
    def setUp(self):
        self.game = FakeGame().start()
        self.addCleanup(self.game.stop)
        self.game.add_account(LOGIN, PASSWORD_HASH, name="Botter")
        self.game.add_page("/bot-page.php", "hello")

    def run_bot(self, credentials=None, info_folder=True, script=BOT_SCRIPT):
        """Runs bot mode to its end. credentials: the GRUMVALE_BOT_* values to set (default: the right ones)."""
        if credentials is None:
            credentials = {"GRUMVALE_BOT_LOGIN": LOGIN, "GRUMVALE_BOT_PASSWORD_MD5": PASSWORD_HASH}
        proxy = Proxy(make_dirs=["logs/info"] if info_folder else [])
        self.addCleanup(proxy.__exit__)
        for name in ("GRUMVALE_BOT_LOGIN", "GRUMVALE_BOT_PASSWORD_MD5"):
            proxy.env.pop(name, None)
        proxy.env.update(credentials)
        # Bot mode keeps to the built-in server: the harness's GRUMVALE_SERVER (a refused port) is ignored.
        proxy.env["GRUMVALE_USE_PROXY_SERVER"] = "127.0.0.1:%d" % self.game.port
        if script is not None:
            os.makedirs(os.path.join(proxy.workdir, "bots"))
            with open(os.path.join(proxy.workdir, SCRIPT), "w") as f:
                f.write(script)
        done = subprocess.run([os.path.abspath(BINARY), "--runbotscript", SCRIPT], cwd=proxy.workdir,
                              env=proxy.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_SECONDS)
        return BotRun(proxy, done.returncode, done.stdout, done.stderr)

    def test_logs_in_with_the_challenge_and_runs_the_script(self):
        run = self.run_bot()
        self.assertEqual((run.returncode, run.stderr), (0, ""), run.stdout)
        requests = self.game.requests()
        self.assertEqual([(r.method, r.path) for r in requests[:2]], [("GET", "/"), ("POST", "/login.php")])
        for r in requests:
            self.assertTrue(r.target.startswith(DEFAULT_SERVER), r.target)
            self.assertEqual(r.header("User-Agent"), USER_AGENT, r.target)

        login = requests[1]
        self.assertEqual([name for name, _ in login.form], ["loginname", "challenge", "response", "secure", "loggingin"])
        challenge = login.param("challenge")
        self.assertRegex(challenge, "^[0-9a-f]{32}$")
        self.assertEqual(login.form, [("loginname", LOGIN), ("challenge", challenge),
                                      ("response", challenge_response(PASSWORD_HASH, challenge)), ("secure", "1"),
                                      ("loggingin", "Yup.")])
        self.assertEqual([r.header("Cookie") for r in requests[:2]], [None, None])

        # The script's page requests go with the cookie of the login; the state could not be loaded.
        page = self.game.last("/bot-page.php")
        self.assertEqual(self.game.session(session_cookie(page.headers)).name, "Botter")
        report = self.game.last("/bot-report.php")
        self.assertEqual(report.query_params, [("state", "false"), ("text", "hello")])
        self.assertEqual(report.header("Cookie"), page.header("Cookie"))

        lines = run.lines()
        loading = lines.index("INFO: Loading local state from database...")
        failed = lines.index("loadstate exception: statestuff")
        # The closing line follows the script; the page-load logging of its last page may still print.
        self.assertLess(loading, failed)
        self.assertLess(failed, lines.index("INFO: Done! (main finished)"))
        self.assertNotIn("INFO: Starting...", lines)
        self.assertFalse(os.path.exists(os.path.join(run.proxy.workdir, "cache")))

        # Only the http-log lines are written; timing, script and download lines are dropped.
        self.assertIn("/bot-page.php", run.info_log("http-log.txt"))
        for name in ("timing-log.txt", "lua-log.txt", "files-downloaded.txt"):
            self.assertEqual(run.info_log(name), "", name)
        # The credentials are never printed or logged; the hash itself is never sent.
        for text in [run.stdout] + [run.info_log(name) for name in INFO_LOGS]:
            self.assertNotIn(LOGIN, text)
            self.assertNotIn(PASSWORD_HASH, text)
        for r in requests:
            self.assertNotIn(PASSWORD_HASH.encode(), r.target.encode() + r.body)

    def test_a_refused_login_still_runs_the_script_without_a_cookie(self):
        run = self.run_bot(credentials={"GRUMVALE_BOT_LOGIN": LOGIN, "GRUMVALE_BOT_PASSWORD_MD5": md5_hex("wrong")})
        self.assertEqual((run.returncode, run.stderr), (0, ""), run.stdout)
        self.assertIn("statusfunc exception: Not logged in", run.lines())
        self.assertIn("loadstate exception: Not logged in", run.lines())
        # Without a session the fake sends the page request to its login page.
        self.assertIsNone(self.game.last("/bot-page.php").header("Cookie"))

    def test_missing_credentials_end_before_any_request(self):
        cases = [
            ({"GRUMVALE_BOT_PASSWORD_MD5": PASSWORD_HASH}, ["GRUMVALE_BOT_LOGIN"]),
            ({"GRUMVALE_BOT_LOGIN": LOGIN}, ["GRUMVALE_BOT_PASSWORD_MD5"]),
            ({}, ["GRUMVALE_BOT_LOGIN", "GRUMVALE_BOT_PASSWORD_MD5"]),
            ({"GRUMVALE_BOT_LOGIN": "", "GRUMVALE_BOT_PASSWORD_MD5": PASSWORD_HASH}, ["GRUMVALE_BOT_LOGIN"]),
            # Not the form the challenge needs: refused before the login rather than failing in it.
            ({"GRUMVALE_BOT_LOGIN": LOGIN, "GRUMVALE_BOT_PASSWORD_MD5": PASSWORD_HASH.upper()},
             ["GRUMVALE_BOT_PASSWORD_MD5"]),
        ]
        for credentials, named in cases:
            with self.subTest(set=sorted(credentials)):
                run = self.run_bot(credentials=credentials)
                self.assertNotEqual(run.returncode, 0)
                for name in named:
                    self.assertIn(name, run.stderr)
                for value in credentials.values():
                    if value:
                        self.assertNotIn(value, run.stderr + run.stdout)
                self.assertNotIn("INFO: Done! (main finished)", run.stdout)
                self.assertEqual(self.game.requests(), [])
                # Nothing was started: not even the text logs were opened.
                self.assertEqual(os.listdir(os.path.join(run.proxy.workdir, "logs", "info")), [])

    def test_failures_end_with_the_reason_on_standard_error(self):
        cases = [
            # No "logs/info": the text logs cannot be opened, before anything reaches the game.
            (dict(info_folder=False), "logs/info/", False),
            # The script file cannot be read: after the login.
            (dict(script=None), "bots/my bot.lua", True),
        ]
        for kwargs, reason, reached_game in cases:
            with self.subTest(reason=reason):
                self.game.clear_requests()
                run = self.run_bot(**kwargs)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(reason, run.stderr)
                self.assertNotIn("INFO: Done! (main finished)", run.stdout)
                self.assertEqual(bool(self.game.requests("/login.php")), reached_game)


if __name__ == "__main__":
    main()
