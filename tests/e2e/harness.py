"""Starts the built proxy in a temporary working directory and talks to it over loopback.

Every test gets a fresh working directory (with the shipped scripts unless asked otherwise), a fresh data
directory, a free port, GRUMVALE_LAUNCH_BROWSER=0 and a game server on a loopback port that refuses
connections (a test that needs a game gives its own). Nothing here reaches beyond 127.0.0.1.
"""
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("GRUMVALE_BINARY", "build/grumvale")
SOURCE_DIR = os.environ.get("GRUMVALE_SOURCE_DIR", os.getcwd())

# The bound of every wait for the proxy, the fake game or a client: generous, because a loaded machine
# (a parallel ctest beside other builds) can hold a process up for many seconds. A wait whose event
# comes returns at once, so a passing test never waits this long.
WAIT_SECONDS = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RefusedPort:
    """A loopback port that refuses every connection: bound, never listening, and held until closed, so
    that no other server is given the port meanwhile."""

    def __init__(self):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self.url = "http://127.0.0.1:%d/" % self.port

    def close(self):
        self._socket.close()


def copy_shipped_scripts(destination, checkout=SOURCE_DIR):
    """Copies the scripts shipped in the checkout's "scripts" folder, and nothing else: a proxy run from
    the checkout leaves its own folders (and a player's scripts) there."""
    source = os.path.join(checkout, "scripts")
    os.makedirs(destination, exist_ok=True)
    for name in sorted(os.listdir(source)):
        path = os.path.join(source, name)
        if name.endswith(".lua") and os.path.isfile(path):
            shutil.copy(path, os.path.join(destination, name))


def wait_until(predicate, timeout=WAIT_SECONDS, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


def read_until_closed(sock):
    """Reads everything the peer sends until it closes the connection."""
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def raw_request(port, data, timeout=WAIT_SECONDS):
    """Sends raw bytes and reads until the proxy closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_until_closed(s)


def parse_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status_line = lines[0].decode("latin-1")
    headers = []
    for line in lines[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        headers.append((name, value.strip()))
    return status_line, headers, body


def get(port, path, headers=None, timeout=WAIT_SECONDS):
    lines = ["GET %s HTTP/1.1" % path, "Host: localhost:%d" % port]
    for name, value in (headers or []):
        lines.append("%s: %s" % (name, value))
    raw = raw_request(port, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"), timeout)
    return parse_response(raw)


class Proxy:
    """One running proxy process; use as a context manager."""

    def __init__(self, scripts=True, env=None, make_dirs=(), max_files=None, args=(), max_address_space=None):
        self.workdir = tempfile.mkdtemp(prefix="grumvale-e2e-")
        self.datadir = tempfile.mkdtemp(prefix="grumvale-data-")
        self.port = free_port()
        self.refused = RefusedPort()
        if scripts:
            copy_shipped_scripts(os.path.join(self.workdir, "scripts"))
        for d in make_dirs:
            os.makedirs(os.path.join(self.workdir, d), exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "GRUMVALE_PORT": str(self.port),
            "GRUMVALE_LAUNCH_BROWSER": "0",
            "GRUMVALE_DIRECTORY": self.datadir,
            # The built-in game server is a name to look up: a page would wait on the resolver and
            # reach beyond this machine.
            "GRUMVALE_SERVER": self.refused.url,
        })
        # The data-file update starts with the server: its sources stay on loopback too.
        for name in ("GRUMVALE_DATAFILE_CLIENT_BASE", "GRUMVALE_DATAFILE_USERSCRIPT_BASE",
                     "GRUMVALE_DATAFILE_COMMUNITY_BASE"):
            self.env[name] = self.refused.url
        self.env["GRUMVALE_DATAFILE_CLIENT_MAIN"] = self.refused.url + "Client.java"
        self.env["GRUMVALE_DATAFILE_FAXBOT"] = self.refused.url + "faxbot.xml"
        self.env["GRUMVALE_LOG_UPLOAD_URL"] = self.refused.url.rstrip("/")
        for name in ("GRUMVALE_USE_PROXY_SERVER", "GRUMVALE_LISTEN_ADDRESS", "GRUMVALE_TEST_SHUTDOWN_KEY_FILE"):
            self.env.pop(name, None)
        self.max_files = max_files
        self.max_address_space = max_address_space
        self.args = list(args)
        self.env.update(env or {})
        self.stdout_path = os.path.join(self.workdir, "stdout.txt")
        self.process = None

    def start(self):
        self._out = open(self.stdout_path, "wb")
        def limit():
            if self.max_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.max_files, self.max_files))
            if self.max_address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (self.max_address_space, self.max_address_space))
        self.process = subprocess.Popen([os.path.abspath(BINARY)] + self.args, cwd=self.workdir, env=self.env,
                                        stdout=self._out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        preexec_fn=limit)
        return self

    def descriptors(self):
        """(number, target) of every open descriptor of the process."""
        fd_dir = "/proc/%d/fd" % self.process.pid
        found = []
        for name in os.listdir(fd_dir):
            try:
                found.append((int(name), os.readlink(os.path.join(fd_dir, name))))
            except OSError:
                pass  # closed meanwhile
        return found

    def descriptor_flags(self, fd):
        with open("/proc/%d/fdinfo/%d" % (self.process.pid, fd)) as f:
            for line in f:
                if line.startswith("flags:"):
                    return int(line.split()[1], 8)
        raise AssertionError("no flags for descriptor %d" % fd)

    def wait_ready(self, timeout=WAIT_SECONDS):
        alive = [False]

        def alive_or_ended():
            if self.process.poll() is not None:
                return True  # it will never answer: no need to wait out the bound
            try:
                alive[0] = get(self.port, "/grumvale-test")[2] == b"Grumvale is alive."
            except OSError:
                pass
            return alive[0]
        if not wait_until(alive_or_ended, timeout) or not alive[0]:
            raise AssertionError("proxy did not answer (exit status %s); output:\n%s"
                                 % (self.process.poll(), self.output()))
        return self

    def wait_exit(self, timeout=WAIT_SECONDS):
        return self.process.wait(timeout=timeout)

    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("latin-1")

    def lines(self):
        return self.output().splitlines()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if hasattr(self, "_out"):
            self._out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.refused.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        shutil.rmtree(self.datadir, ignore_errors=True)


def main():
    unittest.main(verbosity=2)
