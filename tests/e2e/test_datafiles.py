"""The daily data-file update that the server starts: downloads from fake data-file sites, the data-file
script, the stamps, and what a failing source leaves behind."""
import os
import shutil
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import Proxy, RefusedPort, main, wait_until

TABLES = ["classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt", "foldgroups.txt",
          "fullness.txt", "inebriety.txt", "items.txt", "modifiers.txt", "monsters.txt", "npcstores.txt",
          "outfits.txt", "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"]
PATHS = (["/client/data/" + t for t in TABLES] +
         ["/client/src/Main.java", "/fax/faxbot.xml", "/us/67792.user.js", "/us/68727.user.js",
          "/community/mallprices.json", "/community/consumable-advgain.json", "/community/zones.json"])

# Reads two downloaded files as text and writes what it saw.
SCRIPT = """
local function read(name) local f = assert(io.open('cache/files/' .. name, 'rb')) local t = f:read('*a') f:close() return t end
local f = assert(io.open('cache/data/recipes', 'wb'))
f:write(read('items.txt') .. '|' .. read('zones.json'))
f:close()
"""


class DataSites:
    """Every data-file source on one loopback server; `status` maps a path to the status it answers."""

    def __init__(self):
        self.requests = []
        self.status = {}
        self.lock = threading.Lock()
        sites = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path
                if "://" in path:  # the absolute form of a request line
                    path = "/" + path.split("://", 1)[1].split("/", 1)[1]
                with sites.lock:
                    sites.requests.append((path, self.headers.get("User-Agent"), self.headers.get("Cookie")))
                code = sites.status.get(path, 200)
                body = ("content of %s" % path).encode()
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def env(self):
        return {"GRUMVALE_DATAFILE_CLIENT_BASE": self.url + "/client/data/",
                "GRUMVALE_DATAFILE_CLIENT_MAIN": self.url + "/client/src/Main.java",
                "GRUMVALE_DATAFILE_FAXBOT": self.url + "/fax/faxbot.xml",
                "GRUMVALE_DATAFILE_USERSCRIPT_BASE": self.url + "/us/",
                "GRUMVALE_DATAFILE_COMMUNITY_BASE": self.url + "/community/"}

    def paths(self):
        with self.lock:
            return [r[0] for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read(proxy, name):
    with open(os.path.join(proxy.workdir, name), "rb") as f:
        return f.read().decode("latin-1")


def stamped(proxy):
    path = os.path.join(proxy.workdir, "cache/data/last_update")
    return os.path.exists(path) and os.path.getsize(path) > 0


def with_script(proxy):
    with open(os.path.join(proxy.workdir, "scripts/update-datafiles.lua"), "w") as f:
        f.write(SCRIPT)
    return proxy


class DataFileTest(unittest.TestCase):
    def setUp(self):
        self.sites = DataSites()
        self.addCleanup(self.sites.close)

    def test_a_due_update_downloads_every_file_in_order_and_runs_the_script(self):
        with with_script(Proxy(env=self.sites.env())) as p:
            p.start().wait_ready()
            self.assertTrue(wait_until(lambda: "  Data files updated." in p.lines()), p.output())
            self.assertEqual(self.sites.paths(), PATHS)
            for _, agent, cookie in self.sites.requests:
                self.assertTrue(agent.startswith("grumvale/"), agent)
                self.assertIsNone(cookie)
            self.assertEqual(read(p, "cache/files/Main.java"), "content of /client/src/Main.java\n")
            self.assertEqual(read(p, "cache/data/recipes"),
                             "content of /client/data/items.txt\n|content of /community/zones.json\n")
            self.assertTrue(read(p, "cache/data/last_update").startswith('("grumvale/'))
            self.assertEqual(read(p, "cache/data/last_update"), read(p, "cache/data/last_attempt"))
            self.assertIn("INFO: Updating data files...", p.lines())

    def test_a_failing_source_keeps_the_old_files_and_the_next_start_waits(self):
        self.sites.status["/community/mallprices.json"] = 404
        with with_script(Proxy(env=self.sites.env(), make_dirs=["cache/files"])) as p:
            with open(os.path.join(p.workdir, "cache/files/mallprices.json"), "w") as f:
                f.write("old prices\n")
            p.start().wait_ready()
            self.assertTrue(wait_until(lambda: stamped(p)), p.output())
            self.assertEqual(read(p, "cache/data/last_update"), "failed")
            self.assertEqual(read(p, "cache/files/mallprices.json"), "old prices\n")
            self.assertFalse(os.path.exists(os.path.join(p.workdir, "cache/data/recipes")))
            # The console's writer may print the warning a moment after the stamp is written.
            warned = lambda: any(l.startswith("WARNING: Failed to update data files: ") and "404" in l
                                 for l in p.lines())
            self.assertTrue(wait_until(warned), p.output())
            # The files before the failing one were stored, and nothing after it was asked for.
            self.assertEqual(self.sites.paths(), PATHS[:PATHS.index("/community/mallprices.json") + 1])
            stamps = os.path.join(p.workdir, "cache/data")
            asked = len(self.sites.paths())

            # The next start within two hours tries nothing.
            with with_script(Proxy(env=self.sites.env(), make_dirs=["cache"])) as q:
                shutil.copytree(stamps, os.path.join(q.workdir, "cache/data"), dirs_exist_ok=True)
                q.start().wait_ready()
                self.assertFalse(wait_until(lambda: len(self.sites.paths()) > asked, 1.0))
                self.assertNotIn("INFO: Updating data files...", q.lines())

    def test_a_source_that_is_down_writes_failed(self):
        env = self.sites.env()
        down = RefusedPort()
        self.addCleanup(down.close)
        env["GRUMVALE_DATAFILE_FAXBOT"] = down.url + "faxbot.xml"
        with with_script(Proxy(env=env)) as p:
            p.start().wait_ready()
            self.assertTrue(wait_until(lambda: stamped(p)), p.output())
            self.assertEqual(read(p, "cache/data/last_update"), "failed")
            # The stamp is written before the warning is printed: wait for the line too.
            self.assertTrue(wait_until(lambda: any(l.startswith("WARNING: Failed to update data files: ")
                                                   for l in p.lines())), p.output())


if __name__ == "__main__":
    main()
