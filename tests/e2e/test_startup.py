"""Start-up, liveness, shutdown and the answers the server gives on its own."""
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

from harness import SOURCE_DIR, WAIT_SECONDS, Proxy, copy_shipped_scripts, get, raw_request, parse_response, main, \
    wait_until

# Every answer says that the server closes the connection after it.
PLAIN = [("Content-Type", "text/plain; charset=UTF-8"), ("Cache-Control", "no-cache"), ("Connection", "close")]
HTML = [("Content-Type", "text/html; charset=UTF-8"), ("Cache-Control", "no-cache"), ("Connection", "close")]

FOLDERS = ["cache", "cache/data", "cache/files", "logs", "logs/chat", "logs/scripts", "logs/info",
           "logs/parsed", "scripts/custom-autoload"]


def listening(port):
    """Local addresses of the listening IPv4 sockets on the port, as /proc/net/tcp shows them."""
    with open("/proc/net/tcp") as f:
        rows = [r.split() for r in f.read().splitlines()[1:]]
    return [r[1] for r in rows if r[3] == "0A" and int(r[1].split(":")[1], 16) == port]


def read_key(proxy):
    with open(os.path.join(proxy.workdir, "key.txt")) as f:
        return f.read().strip()


def shutdown(proxy, key):
    return get(proxy.port, "/grumvale-shutdown?secretkey=" + key)


def update_settled(proxy):
    """Waits until the start's data-file update has failed on its refused sources: then nothing that it
    prints or opens comes between the things a test looks at."""
    return wait_until(lambda: any(l.startswith("WARNING: Failed to update data files: ") for l in proxy.lines()))


class StartupTest(unittest.TestCase):
    def test_start_answers_and_shuts_down_cleanly(self):
        with Proxy(env={"GRUMVALE_TEST_SHUTDOWN_KEY_FILE": "key.txt"}) as p:
            p.start().wait_ready()
            lines = p.lines()
            self.assertEqual(lines[0], "INFO: Starting...")
            for folder in FOLDERS:
                self.assertTrue(os.path.isdir(os.path.join(p.workdir, folder)), folder)
            status, headers, body = get(p.port, "/grumvale-test?anything=1")
            self.assertEqual(status, "HTTP/1.1 200 ")
            self.assertEqual(headers, PLAIN)
            self.assertEqual(body, b"Grumvale is alive.")

            key = read_key(p)
            self.assertRegex(key, r"^[0-9a-f]{32}$")
            for wrong in ["/grumvale-shutdown", "/grumvale-shutdown?secretkey=" + key[:-1] + "x"]:
                status, headers, body = get(p.port, wrong)
                self.assertEqual(status, "HTTP/1.1 200 ")
                self.assertEqual(headers, HTML)
                self.assertEqual(body, b'<html><body><span style="color: darkorange">Denied.</span></body></html>')
            self.assertIsNone(p.process.poll())
            self.assertTrue(update_settled(p), p.output())
            status, headers, body = shutdown(p, key)
            self.assertEqual(body, b'<html><body><span style="color: green">Closing.</span></body></html>')
            self.assertEqual(headers, HTML)
            # The accept loop stops without waiting for one more connection.
            self.assertEqual(p.wait_exit(), 0)
            self.assertEqual(p.lines()[-2:], ["Shutting down.", "INFO: Done! (main finished)"])

    def test_a_run_in_the_checkout_leaves_git_status_clean_and_the_shipped_scripts_alone(self):
        # `make run` starts the proxy in the checkout, and `make test` may follow at any time.
        with Proxy(scripts=False) as p:
            checkout = p.workdir
            shutil.copy(os.path.join(SOURCE_DIR, ".gitignore"), checkout)
            copy_shipped_scripts(os.path.join(checkout, "scripts"))

            def git(*args):
                return subprocess.run(["git", "-C", checkout, "-c", "user.name=Test", "-c", "user.email=test@localhost"]
                                      + list(args), check=True, capture_output=True, text=True).stdout
            git("init", "-q")
            with open(os.path.join(checkout, ".git", "info", "exclude"), "a") as f:
                f.write("/stdout.txt\n")  # the harness's, not the proxy's
            git("add", "-A")
            git("commit", "-q", "-m", "the checkout")
            shipped = sorted(git("ls-files", "scripts").split())

            p.start().wait_ready()
            self.assertEqual(get(p.port, "/main.php")[0], "HTTP/1.1 200 ")  # a page, so the logs are written
            with open(os.path.join(checkout, "scripts", "custom-autoload", "mine.lua"), "w") as f:
                f.write("-- a player's own script\n")
            p.process.terminate()
            p.wait_exit()
            self.assertTrue(os.path.isdir(os.path.join(checkout, "logs", "info")))
            self.assertEqual(git("status", "--porcelain", "--untracked-files=all"), "")

            # What the tests take as the shipped scripts is what the checkout ships.
            copied = tempfile.mkdtemp(prefix="grumvale-shipped-")
            self.addCleanup(shutil.rmtree, copied, True)
            copy_shipped_scripts(copied, checkout)
            self.assertEqual(sorted("scripts/" + name for name in os.listdir(copied)), shipped)

    def test_only_runbotscript_with_one_script_is_bot_mode(self):
        for args in [["--runbotscript"], ["--runbotscript", "a.lua", "b"], ["a.lua", "--runbotscript"], ["x"]]:
            with Proxy(args=args) as p:
                p.start().wait_ready()
        with Proxy(args=["--runbotscript", "bot.lua"]) as p:
            p.start()
            self.assertNotEqual(p.wait_exit(), 0)
            self.assertNotIn("INFO: Starting...", p.output())
            self.assertNotIn("INFO: Done! (main finished)", p.output())

    def test_two_starts_make_two_keys(self):
        keys = []
        for _ in range(2):
            with Proxy(env={"GRUMVALE_TEST_SHUTDOWN_KEY_FILE": "key.txt"}) as p:
                p.start().wait_ready()
                keys.append(read_key(p))
        self.assertNotEqual(keys[0], keys[1])

    def test_failing_handler_gives_500_and_bad_request_gives_200(self):
        with Proxy() as p:
            p.start().wait_ready()
            # A login form that cannot reach the game fails the request.
            form = b"loginname=x&password="
            status, headers, body = parse_response(raw_request(
                p.port, b"POST /login.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % len(form)
                + form))
            self.assertEqual(status, "HTTP/1.1 500 ")
            self.assertEqual(headers, PLAIN)
            self.assertEqual(body, b"Error:\n\nconnect to 127.0.0.1:%d: Connection refused" % p.refused.port)
            status, headers, body = parse_response(raw_request(p.port, b"GARBAGE\r\n\r\n"))
            self.assertEqual(status, "HTTP/1.1 200 ")
            self.assertEqual(headers, PLAIN)
            prefix = b"Error getting request from browser: "
            self.assertTrue(body.startswith(prefix + b"parseRequestHead "), body)
            failure = body[len(prefix):].decode("latin-1")
            shown = '"%s"' % failure.replace("\\", "\\\\").replace('"', '\\"')
            self.assertTrue(wait_until(lambda: "WARNING: error receiving browser request: " + shown in p.lines()),
                            p.output())

    def test_console_shows_an_unreadable_request_escaped_and_cut(self):
        with Proxy() as p:
            p.start().wait_ready()
            line = b"\x1b]0;owned\x07\x1b[2J" + b"A" * 5000
            status, _, body = parse_response(raw_request(p.port, line + b"\r\n\r\n"))
            self.assertEqual(status, "HTTP/1.1 200 ")
            self.assertTrue(wait_until(lambda: "WARNING: error receiving browser request: " in p.output()), p.output())
            warning = [l for l in p.lines() if l.startswith("WARNING: error receiving browser request: ")][0]
            self.assertNotIn("\x1b", p.output())
            self.assertNotIn("\x07", p.output())
            self.assertIn("\\ESC]0;owned\\a\\ESC[2J", warning)
            self.assertTrue(warning.endswith('"...'), warning)
            self.assertLess(len(warning), 400)

    def test_unreadable_request_gets_its_answer_not_a_reset(self):
        # The client is still sending a body when the server has its answer ready.
        with Proxy() as p:
            p.start().wait_ready()
            for _ in range(5):
                with socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_SECONDS) as s:
                    s.sendall(b"BROKEN\r\n\r\n" + b"x" * (512 * 1024))
                    data = b""
                    while True:
                        chunk = s.recv(65536)  # a reset raises ConnectionResetError here
                        if not chunk:
                            break
                        data += chunk
                status, headers, body = parse_response(data)
                self.assertEqual(status, "HTTP/1.1 200 ")
                self.assertEqual(headers, PLAIN)
                self.assertTrue(body.startswith(b"Error getting request from browser: "), body)

    def test_game_server_setting_must_be_an_absolute_http_url(self):
        for text in ["localhost:80", "www.game.example", "/main.php", "ftp://game.example/", "http://", ""]:
            with Proxy(env={"GRUMVALE_SERVER": text}) as p:
                p.start()
                self.assertEqual(p.wait_exit(), 0, text)
                lines = p.lines()
                self.assertTrue(any(l.startswith("mainError: ") and "GRUMVALE_SERVER" in l for l in lines),
                                (text, lines))
                self.assertEqual(lines[-1], "INFO: Done! (main finished)")
        for text in ["http://127.0.0.1:9/", "https://game.example/", "HTTP://game.example"]:
            with Proxy(env={"GRUMVALE_SERVER": text}) as p:
                p.start().wait_ready()

    def test_serves_while_many_slow_clients_are_connected(self):
        # Slow clients that never end their head, more than the address space would allow threads
        # for: the server must still answer at once.
        with Proxy(max_address_space=1 << 30) as p:
            p.start().wait_ready()
            slow = []
            try:
                for i in range(300):
                    s = socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_SECONDS)
                    s.sendall(b"GET /slow%d HTTP/1.1\r\nX-Slow: 1\r\n" % i)
                    slow.append(s)
                for _ in range(5):
                    status, _, body = get(p.port, "/grumvale-test")
                    self.assertEqual(body, b"Grumvale is alive.", p.output())
                self.assertIsNone(p.process.poll(), p.output())
            finally:
                for s in slow:
                    s.close()

    def test_missing_scripts_warns_then_fails_without_log_folder(self):
        with Proxy(scripts=False) as p:
            p.start()
            self.assertEqual(p.wait_exit(), 0)
            lines = p.lines()
            self.assertEqual(lines[0], 'WARNING: Trying to start without required files in the "scripts" directory.')
            self.assertEqual(lines[1], "         Did you unzip the files correctly?")
            self.assertTrue(lines[2].startswith("mainError: "), lines)
            self.assertIn("logs/info", lines[2])
            self.assertEqual(lines[-1], "INFO: Done! (main finished)")
            self.assertFalse(os.path.exists(os.path.join(p.workdir, "cache")))

    def test_missing_scripts_still_serves_when_logs_exist(self):
        with Proxy(scripts=False, make_dirs=["logs/info"]) as p:
            p.start().wait_ready()
            self.assertFalse(os.path.exists(os.path.join(p.workdir, "cache")))

    def test_folders_it_makes_are_the_players_alone(self):
        with Proxy(make_dirs=["logs"]) as p:
            mode = lambda path: stat.S_IMODE(os.stat(path).st_mode)
            os.chmod(os.path.join(p.workdir, "logs"), 0o755)
            data = os.path.join(p.datadir, "grumvale")  # not there yet
            p.env["GRUMVALE_DIRECTORY"] = data
            p.start().wait_ready()
            self.assertEqual(mode(os.path.join(p.workdir, "logs")), 0o755)  # there before: left as it was
            for folder in FOLDERS:
                if folder != "logs":
                    self.assertEqual(mode(os.path.join(p.workdir, folder)), 0o700, folder)
            # The chat database is opened at start, in its folder of the data directory.
            chat = os.path.join(data, "logs", "chat")
            self.assertTrue(wait_until(lambda: os.path.isdir(chat)), p.output())
            for path in (data, os.path.join(data, "logs"), chat):
                self.assertEqual(mode(path), 0o700, path)

    def test_folder_that_cannot_be_made_ends_the_program(self):
        with Proxy() as p:
            with open(os.path.join(p.workdir, "cache"), "w") as f:
                f.write("a file where a folder belongs")
            p.start()
            self.assertNotEqual(p.wait_exit(), 0)
            self.assertNotIn("INFO: Done! (main finished)", p.output())

    def test_bad_ports_are_main_errors(self):
        for text in ["8080 8081", "abc", "0", "70000", "-5"]:
            with Proxy(env={"GRUMVALE_PORT": text}) as p:
                p.start()
                self.assertEqual(p.wait_exit(), 0, text)
                lines = p.lines()
                self.assertTrue(any(l.startswith("mainError: ") for l in lines), (text, lines))
                self.assertEqual(lines[-1], "INFO: Done! (main finished)")

    def test_port_with_one_newline_reads(self):
        with Proxy() as p:
            p.env["GRUMVALE_PORT"] = "%d\n" % p.port
            p.start().wait_ready()

    def test_port_in_use_is_a_main_error(self):
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            with Proxy() as p:
                p.env["GRUMVALE_PORT"] = str(blocker.getsockname()[1])
                p.start()
                self.assertEqual(p.wait_exit(), 0)
                self.assertTrue(any(l.startswith("mainError: ") for l in p.lines()), p.lines())

    def test_listens_on_loopback_only_by_default(self):
        with Proxy() as p:
            p.start().wait_ready()
            self.assertEqual(listening(p.port), ["0100007F:%04X" % p.port])

    def test_requests_for_another_site_are_refused(self):
        # A web page that points its own name at this machine reaches the proxy under that name.
        with Proxy() as p:
            p.start().wait_ready()
            ask = lambda host: parse_response(raw_request(
                p.port, b"GET /grumvale-test HTTP/1.1\r\nHost: %s\r\n\r\n" % host.encode("latin-1")))
            for host in ("localhost", "127.0.0.1:%d" % p.port):
                self.assertEqual(ask(host)[2], b"Grumvale is alive.", host)
            status, headers, body = ask("evil.example:%d" % p.port)
            self.assertEqual(status, "HTTP/1.1 421 ")
            self.assertEqual(headers, PLAIN)
            self.assertEqual(body, b"Error: Grumvale answers only requests for localhost, 127.0.0.1 or the address it "
                                   b"listens on, not for \"evil.example:%d\"." % p.port)

    def test_listen_address_setting(self):
        # Another loopback address: only the listening socket is looked at, nothing connects to it.
        with Proxy(env={"GRUMVALE_LISTEN_ADDRESS": "127.0.0.2"}) as p:
            p.start()
            self.assertTrue(wait_until(lambda: listening(p.port) or p.process.poll() is not None), p.output())
            self.assertEqual(listening(p.port), ["0200007F:%04X" % p.port], p.output())
        for text in ["localhost", "::1", ""]:
            with Proxy(env={"GRUMVALE_LISTEN_ADDRESS": text}) as p:
                p.start()
                self.assertEqual(p.wait_exit(), 0, text)
                lines = p.lines()
                self.assertTrue(any(l.startswith("mainError: ") and "GRUMVALE_LISTEN_ADDRESS" in l for l in lines),
                                (text, lines))
                self.assertEqual(lines[-1], "INFO: Done! (main finished)")

    def test_connections_and_wake_pipe_are_close_on_exec(self):
        # A child process (a browser launch, a script's command) that inherited a browser connection
        # would keep that answer from ever ending.
        o_cloexec = 0o2000000
        with Proxy() as p:
            p.start().wait_ready()
            # The update's connection to its source is short-lived: it may close between listing and look.
            self.assertTrue(update_settled(p), p.output())
            with socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_SECONDS) as held:
                held.sendall(b"GET /grumvale-test HTTP/1.1\r\n")  # no end of head: the proxy keeps waiting

                def sockets_and_pipes():
                    return [(fd, t) for fd, t in p.descriptors() if t.startswith(("socket:", "pipe:"))]
                # The listening socket, the held connection and the two ends of the wake-up pipe.
                self.assertTrue(wait_until(lambda: len(sockets_and_pipes()) >= 4), p.descriptors())
                for fd, target in sockets_and_pipes():
                    self.assertTrue(p.descriptor_flags(fd) & o_cloexec, (fd, target))

    def test_running_out_of_descriptors_does_not_stop_the_server(self):
        # Idle connections beyond the process's descriptor limit: accepting fails for a while, and the
        # server serves again once they are gone.
        with Proxy(max_files=48) as p:
            p.start().wait_ready()
            held = []
            try:
                for _ in range(64):
                    s = socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_SECONDS)
                    held.append(s)
                    s.sendall(b"GET /grumvale-test HTTP/1.1\r\n")
                self.assertTrue(wait_until(lambda: "proxyError IO: " in p.output() or p.process.poll() is not None),
                                p.output())
                self.assertIsNone(p.process.poll(), p.output())
            finally:
                for s in held:
                    s.close()
            p.wait_ready()
            self.assertIsNone(p.process.poll(), p.output())
            self.assertIn("proxyError IO: accept: Too many open files", p.output())


if __name__ == "__main__":
    main()
