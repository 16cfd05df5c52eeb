"""QbSyncServer's start-up on guard: the random first admin password and its
reset, warnings for settings the server does not know, leftovers of a crash
removed on the next start, the SHA-256 fingerprint in the banner, and JSON
nested too deeply refused without the server's memory following it."""

import gzip
import hashlib
import os
import re
import socket
import unittest

import qb_e2e
from qb_e2e import Client, Home, Server, login_session, password_hash

# Peak memory a refused JSON bomb may add to the server: the decoded body
# itself (32 MiB) and its copies while it is decoded, far below what a parser
# that follows the nesting takes (about 20 bytes a level: 670 MiB).
BOMB_LEVELS = 32 << 20
BOMB_PEAK_GROWTH_LIMIT = 256 << 20


def nested(depth):
    """Valid JSON: arrays and objects |depth| levels deep."""
    text = "1"
    for i in reversed(range(depth)):
        text = ('{"k":%s}' if i % 2 else "[%s]") % text
    return text


class ServerStartupTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def start(self, args=(), name="server"):
        server = Server(self.home, ["--port", "0"] + list(args), name=name)
        self.addCleanup(server.kill)
        server.wait_listening()
        return server

    def test_first_password_reset_and_certificate_fingerprints(self):
        first = self.start(name="first")
        password = qb_e2e.initial_admin_password(self.home)
        self.assertEqual(qb_e2e.shown_admin_passwords(first.log()), [password])
        self.assertIn(self.home.path(qb_e2e.INITIAL_ADMIN_PASSWORD), first.log())
        admin = login_session(first.port, "admin", password)

        # The banner shows both fingerprints of the certificate a client sees.
        raw = socket.create_connection(("127.0.0.1", first.port), timeout=30)
        with qb_e2e.client_context().wrap_socket(raw) as tls:
            der = tls.getpeercert(binary_form=True)
        for name, digest in (("SHA1", hashlib.sha1), ("SHA-256", hashlib.sha256)):
            with self.subTest(name):
                shown = re.search(r"Certificate fingerprint \(%s\):\s+(\S+)" % name, first.log())
                self.assertIsNotNone(shown, first.log())
                self.assertEqual(shown.group(1), ":".join("%02x" % b for b in digest(der).digest()))
        with Client(first.port, session=admin) as c:
            self.assertEqual(c.post("/user/create", {"user": "bob",
                                                     "hash": password_hash("bob", "pw")}).status,
                             200)
        self.assertEqual(first.stop(), 0)

        # A plain restart shows no password and keeps the file as it was.
        second = self.start(name="second")
        self.assertEqual(qb_e2e.shown_admin_passwords(second.log()), [])
        self.assertEqual(qb_e2e.initial_admin_password(self.home), password)
        self.assertEqual(second.stop(), 0)

        # The reset without a configured hash makes a new random password.
        third = self.start(["--reset-admin-password"], name="third")
        new_password = qb_e2e.initial_admin_password(self.home)
        self.assertNotEqual(new_password, password)
        self.assertEqual(qb_e2e.shown_admin_passwords(third.log()), [new_password])
        self.assertIn("Reset admin password to a new random one", third.log())
        with Client(third.port) as c:
            self.assertEqual(c.login("admin", password).status, 401)
            self.assertEqual(c.login("admin", new_password).status, 200)
            self.assertEqual(c.login("bob", "pw").status, 200)
        self.assertEqual(third.stop(), 0)

    def test_unknown_settings_are_warned_about(self):
        config = self.home.write_config({
            "Service": {"Port ": 1234, "MaxRequestBytes": 4096},
            "service": {"Port": 1},
            "Logging": {"logscreenlevel": 2},
        })
        server = self.start(name="warned")
        log = server.log()
        expected = [
            'Warning: unknown key "Port " in section [Service] of %s is ignored. Did you mean '
            '"Port" in [Service]? Blanks count: the name is all the text before "=".' % config,
            "Warning: unknown section [service] in %s; its keys are ignored. Did you mean "
            "[Service]? Names are case-sensitive." % config,
            'Warning: unknown key "Port" in section [service] of %s is ignored. Did you mean '
            '"Port" in [Service]?' % config,
            'Warning: unknown key "logscreenlevel" in section [Logging] of %s is ignored. Did '
            'you mean "LogScreenLevel" in [Logging]? Names are case-sensitive.' % config,
        ]
        for line in expected:
            self.assertIn(line, log)
        self.assertNotIn('unknown key "MaxRequestBytes"', log)
        self.assertEqual(server.stop(), 0)

    def test_leftovers_of_a_crash_are_removed_on_the_next_start(self):
        first = self.start(name="first")
        admin = login_session(first.port, "admin", qb_e2e.initial_admin_password(self.home))
        content = os.urandom(100000)
        with Client(first.port, session=admin) as c:
            doc = c.post("/document/create", {"name": "kept.qbz", "uid": "u",
                                              "title": "t"}).json()["id"]
            self.assertEqual(c.request("PUT", "/document/upload/%d" % doc, content).status, 201)
        stored = [n for n in os.listdir(self.home.path("sync")) if n != "temp"]
        self.assertEqual(len(stored), 1)
        first.kill()  # as a crash would end it

        # What a crash leaves: a cut upload, a stored file recorded nowhere, a
        # safe write cut short; beside them what is not the store's own.
        sync, temp = self.home.path("sync"), self.home.path("sync", "temp")
        leftovers = [os.path.join(temp, "0123456789abcdef"),
                     os.path.join(sync, "fedcba9876543210.qbdb"),
                     os.path.join(sync, stored[0] + ".part")]
        for path in leftovers:
            with open(path, "wb") as f:
                f.write(os.urandom(300000))
        outside = os.path.join(self.home.root, "outside.qbz")
        with open(outside, "wb") as f:
            f.write(b"not the server's")
        foreign = [os.path.join(sync, "notes.txt"), os.path.join(temp, "keep-me")]
        for path in foreign:
            with open(path, "wb") as f:
                f.write(b"x")
        link = os.path.join(sync, "aaaaaaaaaaaaaaaa.qbz")
        os.symlink(outside, link)

        second = self.start(name="second")
        for path in leftovers:
            self.assertFalse(os.path.exists(path), path)
            self.assertIn("> Removed leftover file %s (300000 bytes)" % path, second.log())
        for path in foreign + [link]:
            self.assertTrue(os.path.lexists(path), path)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"not the server's")
        self.assertIn("aaaaaaaaaaaaaaaa.qbz is not a regular file", second.log())
        admin = login_session(second.port, "admin", qb_e2e.initial_admin_password(self.home))
        with Client(second.port, session=admin) as c:
            self.assertEqual(c.post("/document/download", {"id": doc}).raw, content)
        self.assertEqual(second.stop(), 0)

    def test_nested_json_is_refused_and_the_server_stays_up(self):
        server = self.start()
        session = login_session(server.port, "admin", qb_e2e.initial_admin_password(self.home))
        c = Client(server.port, session=session)
        self.addCleanup(c.close)
        document = {"name": "a.qbz", "uid": "u", "title": "t"}

        # 64 levels are JSON as any other; 65 are refused before parsing.
        self.assertEqual(c.post("/document/create", dict(document, x=[1])).status, 200)
        body = '{"name":"b.qbz","uid":"u","title":"t","x":%s}'
        self.assertEqual(c.post("/document/create", body % nested(63)).status, 200)
        self.assertEqual(c.post("/document/create", body % nested(64)).status, 400)
        self.assertIn("JSON body nested deeper than 64 levels",
                      server.wait_log("JSON body nested deeper than 64 levels"))

        # Without a session too, where the body is small; and a body that
        # ends inside a UTF-8 character is refused without reading past it.
        with Client(server.port) as anonymous:
            self.assertEqual(anonymous.post("/login", b"[" * 60000).status, 400)
            self.assertEqual(anonymous.post("/login", b'["' + b"a" * 40 + b"\xf0").status, 400)

        # The bomb: 32 MiB of "[" in a gzip body of 32 KiB.
        bomb = gzip.compress(b"[" * BOMB_LEVELS, 9)
        self.assertLess(len(bomb), 64 << 10)
        before = qb_e2e.peak_rss(server.proc.pid)
        reply = c.request("POST", "/document/create", bomb,
                          headers={"Content-Encoding": "gzip"})
        self.assertEqual(reply.status, 400)
        growth = qb_e2e.peak_rss(server.proc.pid) - before
        self.assertLess(growth, BOMB_PEAK_GROWTH_LIMIT,
                        "peak memory grew by %d MiB" % (growth >> 20))
        self.assertEqual(c.post("/ping").status, 200)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    qb_e2e.main()
