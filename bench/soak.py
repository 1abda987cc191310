#!/usr/bin/env python3
"""Endurance run of the built proxy against the fake game server, on loopback only.

Eight browser sessions (two per character) click through pages whose intercept script
(bench/soak/intercept.lua) loads the page, writes state in four sets and starts background page loads;
beside them each session polls and sends chat. Halfway the proxy is killed with SIGKILL, right after
an answered page while other requests are in flight, and started again in the same working and data
folders. The run stops by itself after SOAK_SECONDS (default 600).

It prints the proxy's RSS, threads and open descriptors over time (from /proc) and checks, right after
the kill and again at the end:
- every database passes "PRAGMA integrity_check";
- page-load rows: a page's row is written after the status reload behind it, and its answer does not
  wait for it. So after the kill, every page whose answer and whose status reload (the first "/api.php"
  request the fake game saw after the page's own request, on the same session) were both done a second
  before the kill has its row, and so has every background load, by the same rule, whose page the
  script waited for before answering. After the clean shutdown at the end, every one of them has its
  row;
- no acknowledged state write is lost: a write is acknowledged once the page whose script made it has
  been answered, and since each session's values only grow, the database must hold that value or a
  later one.
Now and then the proxy is also frozen (SIGSTOP) right after an answer, and what a crash at that moment
would leave is looked at: the answered page's session value, and the rows of that session's pages
whose answer and status reload were done a second before. At the end it also checks that threads and
descriptors, once the load stops, are back at the level they had after the warm-up, and that no
request failed away from the kill. Any failed check makes the exit status 1 and names the reason.

Settings: SOAK_SECONDS, GRUMVALE_BINARY (default build/grumvale), SOAK_KEEP=1 keeps the folders.
"""
import hashlib
import os
import shutil
import signal
import socket
import sqlite3
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
os.environ.setdefault("GRUMVALE_SOURCE_DIR", SOURCE_DIR)
os.environ.setdefault("GRUMVALE_BINARY", os.path.join(SOURCE_DIR, "build", "grumvale"))

import fakegame  # noqa: E402
from harness import Proxy, parse_response, read_until_closed, wait_until  # noqa: E402

SECONDS = float(os.environ.get("SOAK_SECONDS", "600"))
SESSIONS = 8
CHARACTERS = 4                       # two sessions per character: they share its databases
ASCENSION = 4                        # the run in progress: the fake's ascensions + 1
DAYS = 2
REQUEST_TIMEOUT = 60.0               # a request taking longer counts as an error
SAMPLE_INTERVAL = max(1.0, min(10.0, SECONDS / 60))
PROBE_EVERY = 3                      # samples between two freeze probes
CHAT_PAUSE = 0.05                    # seconds between one session's chat requests
SETTLE_TIMEOUT = 20.0                # how long threads and descriptors may take to settle once idle
IDLE_SLACK = 2                       # threads or descriptors above the warm-up level still counted as settled
POOL_IDLE_WORKERS = 32               # idle pooled workers the proxy keeps for the next actions (kMaxIdleWorkers)
PAGE_TEXT = "<html><body>" + "".join("<p>Soak line %04d of the page.</p>" % i for i in range(120)) + "</body></html>"
SOAK_SCRIPTS = os.path.join(HERE, "soak")
E2E_SCRIPTS = os.path.join(SOURCE_DIR, "tests", "e2e", "scripts")


def writes_only_session(n, bg):
    """Whether the script answers page n without a further game request after loading it: it writes only
    session state (the other sets make it store the game's copy first) and waits for no other page."""
    return bg == 0 and n % 2 == 1


def character(s):
    return "Soaker%d" % (s % CHARACTERS)


class SoakGame(fakegame.FakeGame):
    """The fake game, noting per session the page and status requests it saw, in arrival order, and when
    each answer was written: a page's status reload is the first "/api.php" request after it."""

    NOTED = ("/soak.php", "/inventory.php", "/api.php")

    def __init__(self):
        super().__init__()
        self.trail_lock = threading.Lock()
        self.trails = {}  # session id -> [[path and query, answer written (monotonic) or None], ...]

    def _answer(self, req):
        if req.path in self.NOTED:
            entry = [req.path + ("?" + req.query if req.query else ""), None]
            req.soak_entry = entry
            with self.trail_lock:
                self.trails.setdefault(req.session, []).append(entry)
        return super()._answer(req)

    def answered(self, req):
        entry = getattr(req, "soak_entry", None)
        if entry is not None:
            with self.trail_lock:
                entry[1] = time.monotonic()

    def settled(self, sid):
        """url -> the moment both the request of url and the status reload behind it had been answered
        (None while either has not) for one session; the first request of a url counts."""
        with self.trail_lock:
            trail = list(self.trails.get(sid, ()))
        settled, reload_done = {}, None
        for target, done in reversed(trail):
            if target.startswith("/api.php"):
                reload_done = done
            else:
                settled[target] = max(done, reload_done) if done is not None and reload_done is not None else None
        return settled


def logged_urls(page):
    """The requested URLs that a page answered to the browser leaves in the page-load log."""
    _, s, n, bg, _ = page
    urls = ["/soak.php?s=%d&n=%d" % (s, n)]
    if bg == 1:
        urls.append("/inventory.php?s=%d&n=%d&bg=1" % (s, n))
    return urls


def rows_due(pages, game, sids, cutoff):
    """(gen, url) of the rows the pages must have: all of them without a cutoff, else those whose answer
    and whose status reload were both done a second before it."""
    due, settled = [], {}
    for page in pages:
        gen, s, _, _, answered_at = page
        if cutoff is not None and s not in settled:
            settled[s] = game.settled(sids[s])
        for url in logged_urls(page):
            done = settled[s].get(url) if cutoff is not None else None
            if cutoff is None or (answered_at <= cutoff - 1 and done is not None and done <= cutoff - 1):
                due.append((gen, url))
    return due


class Ledger:
    """What the clients saw: acknowledged pages by generation of the proxy, and failures."""

    def __init__(self):
        self.lock = threading.Lock()
        self.gen = 1                  # which proxy process a new connection reaches
        self.connect_lock = threading.Lock()
        self.pages = []               # (gen, s, n, bg) answered with every script's mark
        self.background_started = []  # (gen, s, n) loads left running (bg = 2)
        self.chat_ok = 0
        self.errors = []              # (seconds since start, gen, text)
        self.start = time.monotonic()
        self.armed = threading.Event()   # the next suitable answer kills the proxy
        self.probe_due = threading.Event()  # the next suitable answer freezes the proxy for a look
        self.probes = []                 # (gen, s, n, what was missing)
        self.killed = threading.Event()
        self.kill_at = float("inf")      # seconds from the start
        self.killed_at = float("inf")    # monotonic

    def kill_if_armed(self, proxy):
        """The SIGKILL at once after an answer, when the main thread asked for it: whatever the answer
        did not wait for is then still on its way."""
        if self.armed.is_set():
            self.kill(proxy)

    def kill(self, proxy):
        with self.connect_lock:
            if self.gen != 1:
                return
            self.gen = 2
            proxy.process.send_signal(signal.SIGKILL)
            self.killed_at = time.monotonic()
            self.kill_at = self.killed_at - self.start
        self.killed.set()

    def freeze_probe(self, proxy, game, sids, s, n, gen):
        """Stops the proxy (SIGSTOP) right after an answer and reads what a crash at that moment would
        leave: the answered page's session value, and the rows due of the session's pages. Only for the
        process that answered."""
        with self.connect_lock:
            if gen != self.gen or proxy.process.poll() is not None or not self.probe_due.is_set():
                return
            self.probe_due.clear()
            missing = []
            proxy.process.send_signal(signal.SIGSTOP)
            frozen_at = time.monotonic()
            try:
                with self.lock:
                    pages = [p for p in self.pages if p[0] == gen and p[1] == s]
                due = [url for _, url in rows_due(pages, game, sids, frozen_at)]
                log = os.path.join(proxy.datadir, "logs", "raw", "%s-%d.ascension-log.sqlite3" % (character(s), ASCENSION))
                with sqlite3.connect(log, timeout=5) as db:
                    have = {row[0] for row in db.execute("SELECT requestedurl FROM pageloads")}
                lost = [url for url in due if url not in have]
                if lost:
                    missing.append("%d of %d rows due, e.g. %s" % (len(lost), len(due), lost[:3]))
                state = os.path.join(proxy.datadir, "state", "character-%s.state.sqlite3" % character(s))
                with sqlite3.connect(state, timeout=5) as db:
                    have = table_value(db, "session_%d_%d_%s" % (ASCENSION, DAYS,
                                                                  hashlib.md5(sids[s].encode()).hexdigest()), "n")
                    if have is None or have < n:
                        missing.append("session value (found %s)" % have)
            except sqlite3.Error as e:
                missing.append("unreadable: %s" % e)
            finally:
                proxy.process.send_signal(signal.SIGCONT)
            with self.lock:
                self.probes.append((gen, s, n, missing))

    def error(self, gen, text):
        with self.lock:
            self.errors.append((time.monotonic() - self.start, gen, text))

    def count(self):
        with self.lock:
            return len(self.pages), self.chat_ok, len(self.errors)


def connect(ledger, port):
    """Connects under the generation lock: a connection labelled with a generation reached that process."""
    with ledger.connect_lock:
        gen = ledger.gen
        sock = socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT)
    return gen, sock


def request(ledger, port, path, sid):
    """(gen, status code, body) or raises OSError."""
    gen, sock = connect(ledger, port)
    with sock:
        head = "GET %s HTTP/1.1\r\nHost: localhost:%d\r\nCookie: PHPSESSID=%s\r\n\r\n" % (path, port, sid)
        sock.sendall(head.encode("latin-1"))
        raw = read_until_closed(sock)
    if not raw:
        raise OSError("closed without an answer")
    status, _, body = parse_response(raw)
    return gen, int(status.split()[1]), body.decode("utf-8", "replace")


def page_client(ledger, proxy, game, sids, s, running, stop):
    sid = sids[s]
    n = 0
    while not stop.is_set():
        running.wait()
        if stop.is_set():
            break
        n += 1
        bg = 1 if n % 5 == 0 else 2 if n % 7 == 0 else 0
        path = "/soak.php?s=%d&n=%d&bg=%d" % (s, n, bg)
        try:
            gen, code, body = request(ledger, proxy.port, path, sid)
        except OSError as e:
            ledger.error(ledger.gen, "page %s: %s" % (path, e))
            time.sleep(0.05)
            continue
        answered_at = time.monotonic()
        mark = "<!--soak:%d:%d--><!--automate--><!--printer-->" % (s, n)
        if code == 200 and body.endswith(mark):
            if gen == 1 and writes_only_session(n, bg):
                ledger.kill_if_armed(proxy)
            with ledger.lock:
                ledger.pages.append((gen, s, n, bg, answered_at))
                if bg == 2:
                    ledger.background_started.append((gen, s, n))
            if writes_only_session(n, bg) and ledger.probe_due.is_set():
                ledger.freeze_probe(proxy, game, sids, s, n, gen)
        else:
            ledger.error(gen, "page %s: status %d, body ends %r" % (path, code, body[-160:]))


def chat_client(ledger, proxy, game, sid, s, running, stop):
    k = 0
    pwd = game.session(sid).pwd
    while not stop.is_set():
        running.wait()
        if stop.is_set():
            break
        k += 1
        if k % 3 == 0:
            mid = str(10_000_000 * (s + 1) + k)
            game.queue_chat(sid, {"msgs": [{"msg": "soak %d %d" % (s, k), "type": "public", "mid": mid,
                                            "channel": "clan", "who": {"name": "Friend", "id": "9"},
                                            "time": str(fakegame.CHAT_EPOCH + k)}]})
        if k % 2 == 0:
            path = "/submitnewchat.php?graf=soak+%d+%d&pwd=%s&j=1" % (s, k, pwd)
        else:
            path = "/newchatmessages.php?lasttime=0"
        try:
            gen, code, body = request(ledger, proxy.port, path, sid)
        except OSError as e:
            ledger.error(ledger.gen, "chat %s: %s" % (path.split("?")[0], e))
            time.sleep(0.05)
            continue
        if code == 200 and body.startswith("{"):
            with ledger.lock:
                ledger.chat_ok += 1
        else:
            ledger.error(gen, "chat %s: status %d, body %r" % (path.split("?")[0], code, body[:160]))
        time.sleep(CHAT_PAUSE)


# ---------------------------------------------------------------------------------------------
# The proxy from /proc

def proc_figures(pid):
    """(RSS in KiB, threads, open descriptors) of a live process, or None."""
    try:
        rss = threads = None
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return rss, threads, fds
    except (OSError, ValueError):
        return None


class Sampler(threading.Thread):
    def __init__(self, ledger, proxy, game):
        super().__init__(name="sampler", daemon=True)
        self.ledger, self.proxy, self.game = ledger, proxy, game
        self.samples = []  # (seconds, gen, rss KiB, threads, fds, pages, chat, errors)
        self.halt = threading.Event()
        self.lock = threading.Lock()

    def take(self, label=""):
        figures = proc_figures(self.proxy.process.pid) if self.proxy.process else None
        if figures is None:
            return None
        pages, chat, errors = self.ledger.count()
        sample = (time.monotonic() - self.ledger.start, self.ledger.gen) + figures + (pages, chat, errors)
        with self.lock:
            self.samples.append(sample)
        print("%s t=%5.0fs gen %d  RSS %7.1f MB  threads %4d  fds %4d  pages %6d  chat %6d  errors %d"
              % ((label or "  ",) + sample[:2] + (sample[2] / 1024.0,) + sample[3:]), flush=True)
        return sample

    def run(self):
        ticks = 0
        while not self.halt.wait(SAMPLE_INTERVAL):
            ticks += 1
            if ticks % PROBE_EVERY == 0:
                self.ledger.probe_due.set()
            self.game.clear_requests()  # the fake keeps every request otherwise
            if self.proxy.process and self.proxy.process.poll() is None:
                self.take()


# ---------------------------------------------------------------------------------------------
# Checks on the databases

def open_db(path):
    db = sqlite3.connect(path, timeout=30)
    return db


def integrity(datadir):
    failures, found = [], []
    for root, _, files in os.walk(datadir):
        for name in sorted(files):
            if not name.endswith(".sqlite3"):
                continue
            path = os.path.join(root, name)
            found.append(path)
            try:
                with open_db(path) as db:
                    result = db.execute("PRAGMA integrity_check").fetchall()
                if result != [("ok",)]:
                    failures.append("integrity of %s: %r" % (os.path.relpath(path, datadir), result[:5]))
            except sqlite3.Error as e:
                failures.append("integrity of %s: %s" % (os.path.relpath(path, datadir), e))
    return found, failures


def table_value(db, table, name):
    try:
        row = db.execute("SELECT value FROM %s WHERE name = ?" % table, (name,)).fetchone()
    except sqlite3.OperationalError:
        return None
    return int(row[0]) if row else None


def check_databases(datadir, pages, background, game, sids, when, cutoff=None):
    """The failures (text) of every check on the folders after the proxy has gone; with a cutoff (the
    moment of a kill) only the rows due by then are required."""
    found, failures = integrity(datadir)
    expected = {"%s-%d.ascension-log.sqlite3" % (character(s), ASCENSION) for s in range(SESSIONS)}
    expected |= {"character-%s.state.sqlite3" % character(s) for s in range(SESSIONS)}
    missing = expected - {os.path.basename(p) for p in found}
    failures += ["no database %s" % name for name in sorted(missing)]

    # Page-load rows
    urls = {}
    for c in range(CHARACTERS):
        path = os.path.join(datadir, "logs", "raw", "%s-%d.ascension-log.sqlite3" % (character(c), ASCENSION))
        if os.path.exists(path):
            with open_db(path) as db:
                urls[c] = {row[0] for row in db.execute("SELECT requestedurl FROM pageloads")}
    every = set().union(*urls.values()) if urls else set()
    due = rows_due(pages, game, sids, cutoff)
    rows_missing = [(gen, url) for gen, url in due if url not in every]
    if rows_missing:
        failures.append("%d row(s) due of answered pages missing, e.g. %s" % (len(rows_missing), rows_missing[:5]))
    left_running = sum(1 for _, s, n in background
                       if "/inventory.php?s=%d&n=%d&bg=2" % (s, n) in urls.get(s % CHARACTERS, set()))

    # State writes: each session's values only grow, so the last acknowledged one or a later one.
    last = {}
    for _, s, n, _, _ in pages:
        for key, every in (("session", 1), ("ascension", 2), ("day", 4), ("fight", 3)):
            if n % every == 0:
                last[(s, key)] = max(last.get((s, key), 0), n)
    lost = []
    for c in range(CHARACTERS):
        path = os.path.join(datadir, "state", "character-%s.state.sqlite3" % character(c))
        if not os.path.exists(path):
            continue
        with open_db(path) as db:
            for s in range(c, SESSIONS, CHARACTERS):
                session_id = hashlib.md5(sids[s].encode()).hexdigest()
                places = {"session": ("session_%d_%d_%s" % (ASCENSION, DAYS, session_id), "n"),
                          "ascension": ("ascension_%d" % ASCENSION, "n%d" % s),
                          "day": ("day_%d_%d" % (ASCENSION, DAYS), "n%d" % s),
                          "fight": ("day_%d_%d" % (ASCENSION, DAYS), "fight.n%d" % s)}
                for key, (table, name) in places.items():
                    want = last.get((s, key))
                    if want is None:
                        continue
                    have = table_value(db, table, name)
                    if have is None or have < want:
                        lost.append((s, key, want, have))
    if lost:
        failures.append("%d acknowledged state write(s) lost, e.g. (session, set, acknowledged, stored) %s"
                        % (len(lost), lost[:5]))
    print("  %s: %d databases, %d answered pages, %d rows due, %d rows of pages on their own (%d of %d left"
          " running logged), %d state values checked" % (when, len(found), len(pages), len(due),
                                                         sum(len(u) for u in urls.values()), left_running,
                                                         len(background), len(last)), flush=True)
    return ["%s: %s" % (when, f) for f in failures]


# ---------------------------------------------------------------------------------------------

def start_proxy(proxy, label):
    proxy.stdout_path = os.path.join(proxy.workdir, "stdout-%s.txt" % label)
    return proxy.start().wait_ready(timeout=30)


def warm_up(ledger, proxy, sids):
    """One page and one chat poll per session, so every lasting thread and database exists."""
    for s, sid in enumerate(sids):
        for path in ("/main.php", "/newchatmessages.php?lasttime=0"):
            gen, code, _ = request(ledger, proxy.port, path, sid)
            if code != 200:
                raise AssertionError("warm-up %s answered %d" % (path, code))


def wait_idle(sampler, baseline):
    """Polls until threads and descriptors are back near the baseline; gives the last sample."""
    last = [None]

    def settled():
        figures = proc_figures(sampler.proxy.process.pid)
        last[0] = figures
        return (figures and figures[1] <= baseline[3] + POOL_IDLE_WORKERS + IDLE_SLACK
                and figures[2] <= baseline[4] + IDLE_SLACK)
    wait_until(settled, SETTLE_TIMEOUT, 0.2)
    return last[0]


def main():
    if not os.path.exists(os.environ["GRUMVALE_BINARY"]):
        print("no proxy binary at %s: build the target grumvale first" % os.environ["GRUMVALE_BINARY"])
        return 2
    failures = []
    ledger = Ledger()
    game = SoakGame().start()
    sids = [game.add_session(name=character(s), playerid=1000 + s % CHARACTERS, ascensions=ASCENSION - 1,
                             daysthisrun=DAYS, turnsplayed=500) for s in range(SESSIONS)]
    game.add_page("/soak.php", PAGE_TEXT)
    proxy = Proxy(scripts=False, env={"GRUMVALE_SERVER": game.url, "GRUMVALE_TEST_SHUTDOWN_KEY_FILE": "key.txt"})
    shutil.copytree(E2E_SCRIPTS, os.path.join(proxy.workdir, "scripts"))
    for name in os.listdir(SOAK_SCRIPTS):
        shutil.copy(os.path.join(SOAK_SCRIPTS, name), os.path.join(proxy.workdir, "scripts", name))
    print("soak: %.0f s, %d sessions over %d characters, one SIGKILL halfway; folders %s and %s"
          % (SECONDS, SESSIONS, CHARACTERS, proxy.workdir, proxy.datadir), flush=True)

    running, stop = threading.Event(), threading.Event()
    clients = []
    for s, sid in enumerate(sids):
        clients.append(threading.Thread(target=page_client, args=(ledger, proxy, game, sids, s, running, stop),
                                        daemon=True))
        clients.append(threading.Thread(target=chat_client, args=(ledger, proxy, game, sid, s, running, stop),
                                        daemon=True))
    sampler = Sampler(ledger, proxy, game)
    marks = {}
    kill_at = restarted_at = float("inf")
    try:
        start_proxy(proxy, "1")
        marks["idle at start"] = sampler.take("  ")
        warm_up(ledger, proxy, sids)
        marks["after warm-up"] = sampler.take("  ")
        ledger.start = time.monotonic()
        for t in clients:
            t.start()
        running.set()
        sampler.start()

        time.sleep(SECONDS / 2)
        marks["before the kill"] = sampler.take("K ")
        ledger.armed.set()
        if not ledger.killed.wait(REQUEST_TIMEOUT):
            ledger.kill(proxy)  # no suitable page answered in time: kill whatever is in flight
        kill_at = ledger.kill_at
        running.clear()
        proxy.process.wait()
        proxy._out.close()
        with ledger.lock:
            answered = list(ledger.pages)
            background = list(ledger.background_started)
        print("SIGKILL at t=%.0fs after %d answered pages" % (time.monotonic() - ledger.start, len(answered)),
              flush=True)
        failures += check_databases(proxy.datadir, [p for p in answered if p[0] == 1],
                                    [b for b in background if b[0] == 1], game, sids, "after the kill",
                                    cutoff=ledger.killed_at)

        start_proxy(proxy, "2")
        marks["after the restart"] = sampler.take("R ")
        warm_up(ledger, proxy, sids)
        baseline = marks["after restart warm-up"] = sampler.take("  ")
        restarted_at = time.monotonic() - ledger.start
        running.set()
        remaining = SECONDS - (time.monotonic() - ledger.start)
        time.sleep(max(0.0, remaining))
        marks["end of load"] = sampler.take("E ")
        stop.set()
        running.set()
        for t in clients:
            t.join(REQUEST_TIMEOUT + 5)
        sampler.halt.set()
        idle = wait_idle(sampler, baseline)
        marks["idle at the end"] = sampler.take("I ")
        if (idle is None or idle[1] > baseline[3] + POOL_IDLE_WORKERS + IDLE_SLACK
                or idle[2] > baseline[4] + IDLE_SLACK):
            failures.append("idle at the end: threads/descriptors %s did not settle back to %d+%d/%d (+%d) within %.0f s"
                            % (idle and idle[1:], baseline[3], POOL_IDLE_WORKERS, baseline[4], IDLE_SLACK,
                               SETTLE_TIMEOUT))

        with open(os.path.join(proxy.workdir, "key.txt")) as f:
            key = f.read().strip()
        request(ledger, proxy.port, "/grumvale-shutdown?secretkey=" + key, sids[0])
        try:
            proxy.wait_exit(30)
        except Exception:
            failures.append("the proxy did not stop within 30 s of the shutdown request")
            proxy.process.kill()
            proxy.process.wait()
        proxy._out.close()
        with ledger.lock:
            answered = list(ledger.pages)
            background = list(ledger.background_started)
        failures += check_databases(proxy.datadir, answered, background, game, sids, "at the end")
    finally:
        stop.set()
        running.set()
        sampler.halt.set()
        if proxy.process and proxy.process.poll() is None:
            proxy.process.kill()
            proxy.process.wait()
        game.stop()

    # Report
    print("\nfigures of the proxy (RSS MB / threads / open descriptors):")
    for label, sample in marks.items():
        if sample:
            print("  %-22s t=%5.0fs  %7.1f MB  %4d threads  %4d fds" % (label, sample[0], sample[2] / 1024.0,
                                                                      sample[3], sample[4]))
    with sampler.lock:
        phase2 = [x for x in sampler.samples if x[1] == 2 and x[0] > 0]
    if len(phase2) >= 3:
        third = phase2[len(phase2) // 3]
        growth = (phase2[-1][2] - third[2]) / 1024.0
        print("  RSS from a third into the second run to its end: %+.1f MB (%.1f -> %.1f MB)"
              % (growth, third[2] / 1024.0, phase2[-1][2] / 1024.0))
    errors_by_gen = {}
    for _, gen, text in ledger.errors:
        errors_by_gen.setdefault(gen, []).append(text)
    print("answered pages %d, chat answers %d, failed requests %d" % (len(ledger.pages), ledger.chat_ok,
                                                                      len(ledger.errors)))
    for gen, texts in sorted(errors_by_gen.items()):
        print("  failed requests labelled generation %d: %d, e.g. %s" % (gen, len(texts), texts[:3]))
    # Requests cut by the kill fail; any other failure is a fault of the proxy.
    elsewhere = [e for e in ledger.errors if not kill_at - 1 <= e[0] <= restarted_at + 1]
    if elsewhere:
        failures.append("%d request(s) failed away from the kill, e.g. %s" % (len(elsewhere), elsewhere[:3]))
    if not ledger.pages:
        failures.append("no page was answered")
    bad_probes = [p for p in ledger.probes if p[3]]
    print("freeze probes right after an answer: %d, pages missing something: %d" % (len(ledger.probes), len(bad_probes)))
    if bad_probes:
        failures.append("%d freeze(s) found what was due missing from the databases, e.g. (gen, session, page,"
                        " missing) %s" % (len(bad_probes), bad_probes[:5]))

    if failures:
        print("\nSOAK FAILED (folders kept: %s, %s):" % (proxy.workdir, proxy.datadir))
        for f in failures:
            print("  " + f)
        return 1
    print("\nsoak passed: every database intact, every row due written, no acknowledged state write lost")
    if os.environ.get("SOAK_KEEP") != "1":
        shutil.rmtree(proxy.workdir, ignore_errors=True)
        shutil.rmtree(proxy.datadir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
