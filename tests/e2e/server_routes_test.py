"""QbSyncServer's routes end to end: sessions, users, the document store,
status codes and member checks, gzip both ways, kept-alive connections and
many clients at once, all against one server on a fresh home."""

import gzip
import os
import re
import socket
import sqlite3
import ssl
import stat
import threading
import time
import unittest

import qb_e2e
from qb_e2e import Client, Home, Server, login_session, password_hash

ADMIN_PASSWORD = "e2e admin password"
MAX_REQUEST_BYTES = 1 << 20

# The note-level routes (served in note_routes_test.py) ...
NOTE_ROUTES = [
    "/document/tree", "/document/note", "/document/note/delete", "/document/branch",
    "/document/branch/create", "/document/note/write", "/document/note/move",
    "/document/note/title", "/document/note/rename", "/document/note/properties",
    "/document/note/properties/write",
]
# ... and the compare, attachment and document property routes (served in
# sync_routes_test.py).
SYNC_ROUTES = [
    "/document/compare", "/document/note/attachment", "/document/note/attachment/create",
    "/document/note/attachment/delete", "/document/title/write",
    "/document/properties/write", "/document/bookmarks/write", "/document/properties",
    "/document/bookmarks", "/document/readonly/write",
]
ADMIN_ROUTES = [
    ("GET", "/user/list"), ("POST", "/user/create"), ("POST", "/user/delete"),
    ("POST", "/user/password"), ("POST", "/user/stats/traffic/reset"),
    ("POST", "/document/delete"),
]
SESSION_ROUTES = ADMIN_ROUTES + [
    ("POST", "/logout"), ("POST", "/ping"), ("GET", "/document/list"),
    ("POST", "/document/create"), ("PUT", "/document/upload/1"), ("POST", "/document/download"),
    ("POST", "/document/match"), ("POST", "/user/stats/traffic"),
] + [("POST", path) for path in NOTE_ROUTES + SYNC_ROUTES]

HEX64 = re.compile(r"^[0-9a-f]{64}$")
STORED_FILE = re.compile(r"^[0-9a-f]{16}(\.[A-Za-z0-9]{1,10})?$")


class ServerRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.home.write_config({
            "Security": {"DefaultAdminHash": password_hash("admin", ADMIN_PASSWORD)},
            "Service": {"MaxRequestBytes": MAX_REQUEST_BYTES},
        })
        cls.server = Server(cls.home, ["--port", "0"])
        try:
            cls.port = cls.server.wait_listening()
            with Client(cls.port, session=cls.admin()) as c:
                cls.initial_documents = c.get("/document/list")
        except BaseException:
            cls.server.kill()
            cls.home.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        qb_e2e.stop_server(cls.server, cls.home)

    @classmethod
    def admin(cls):
        """A new admin session (which takes the admin rights over)."""
        return login_session(cls.port, "admin", ADMIN_PASSWORD)

    def client(self, session=None):
        c = Client(self.port, session=session)
        self.addCleanup(c.close)
        return c

    def new_user(self, name, password):
        reply = self.client(self.admin()).post(
            "/user/create", {"user": name, "hash": password_hash(name, password)})
        self.assertEqual(reply.status, 200, name)
        return reply.json()["id"]

    def new_document(self, session, name, uid="uid", title="title"):
        reply = self.client(session).post(
            "/document/create", {"name": name, "uid": uid, "title": title})
        self.assertEqual(reply.status, 200)
        return reply.json()["id"]

    def stored_files(self):
        return sorted(os.listdir(self.home.path("sync")))

    def assertLogged(self, text):
        deadline = time.monotonic() + 5
        while text not in self.server.log():
            if time.monotonic() > deadline:
                self.fail("not in the server log: %r" % text)
            time.sleep(0.02)

    # Sessions ---------------------------------------------------------------

    def test_login_checks_digest_and_gives_independent_sessions(self):
        self.new_user("carol", "pw1")
        c = self.client()
        first = c.login("carol", "pw1")
        second = c.login("carol", "pw1")
        self.assertEqual(first.status, 200)
        self.assertRegex(first.session, HEX64)
        self.assertEqual(first.raw, b"")
        self.assertIsNone(first.headers.get("Content-Type"))
        self.assertNotEqual(first.session, second.session)
        for session in (first.session, second.session):
            self.assertEqual(c.post("/ping", session=session).status, 200)

        nonce = os.urandom(32).hex()
        good = qb_e2e.sha256_hex("carol:" + password_hash("carol", "pw1") + ":" + nonce)
        cases = [
            ("empty body", b"", 400, "Request body is empty!"),
            ("not JSON", b"{", 400, "Failed parsing JSON"),
            # Within the 64 KiB a route without a session takes: the depth
            # limit refuses it; beyond them, the size limit.
            ("deeply nested", b"[" * 30000 + b"]" * 30000, 400,
             "JSON body nested deeper than 64 levels"),
            ("deeply nested and large", b"[" * 300000 + b"]" * 300000, 413,
             "Refusing HTTP body of 600000 bytes (limit 65536)"),
            ("protocol as number",
             {"user": "carol", "nonce": nonce, "auth": good, "protocol": 2}, 400,
             "Invalid parameters"),
            ("protocol checked before user",
             {"user": "nobody", "nonce": nonce, "auth": good, "protocol": "1"}, 400,
             "invalid protocol version"),
            ("user name case", {"user": "Carol", "nonce": nonce, "auth": good, "protocol": "2"},
             401, "invalid user ID"),
            ("upper-case digest",
             {"user": "carol", "nonce": nonce, "auth": good.upper(), "protocol": "2"}, 401, None),
            ("other nonce",
             {"user": "carol", "nonce": nonce + "0", "auth": good, "protocol": "2"}, 401, None),
        ]
        for label, body, status, logged in cases:
            with self.subTest(label):
                reply = c.post("/login", body)
                self.assertEqual(reply.status, status)
                self.assertIsNone(reply.headers.get("Auth"))
                if logged:
                    self.assertLogged(logged)
        self.assertEqual(c.login("carol", "wrong").status, 401)
        # The same digest, gzip-coded, logs in; a live session in the
        # request does not stop a new one being made.
        reply = c.post("/login",
                       {"user": "carol", "nonce": nonce, "auth": good, "protocol": "2"},
                       gzip_body=True, session=first.session)
        self.assertEqual(reply.status, 200)
        self.assertNotIn(reply.headers["Auth"][len("session="):], (first.session, second.session))
        self.assertEqual(c.post("/ping", session=first.session).status, 200)

    def test_logout_ends_only_that_session(self):
        self.new_user("dave", "pw")
        one = login_session(self.port, "dave", "pw")
        two = login_session(self.port, "dave", "pw")
        c = self.client()
        self.assertEqual(c.post("/logout", session=one).status, 200)
        self.assertEqual(c.post("/ping", session=one).status, 401)
        self.assertEqual(c.get("/document/list", session=one).status, 401)
        self.assertEqual(c.post("/logout", session=one).status, 401)
        self.assertEqual(c.post("/ping", session=two).status, 200)

    def test_only_latest_admin_login_holds_admin_rights(self):
        first = self.admin()
        c = self.client()
        self.assertEqual(c.get("/user/list", session=first).status, 200)
        second = self.admin()
        self.assertEqual(c.get("/user/list", session=first).status, 401)
        self.assertEqual(c.post("/ping", session=first).status, 200)
        self.assertEqual(c.get("/user/list", session=second).status, 200)
        self.assertEqual(c.post("/logout", session=second).status, 200)
        self.assertEqual(c.get("/user/list", session=first).status, 401)

    def test_session_checks_and_unknown_paths(self):
        c = self.client()
        self.assertEqual(c.get("/document/list").status, 401)
        self.assertLogged("Invalid or empty session []")
        self.assertEqual(c.get("/document/list", session="0" * 64).status, 401)
        self.assertLogged("Invalid credentials")
        for method, path in [("POST", "/document/list"), ("GET", "/document/create"),
                             ("GET", "/nothing"), ("POST", "/login/"), ("PUT", "/ping")]:
            with self.subTest(method=method, path=path):
                reply = c.request(method, path, session=self.admin())
                self.assertEqual(reply.status, 404)
                self.assertEqual(reply.raw, b"Error, invalid URL")

    def test_every_route_demands_its_session(self):
        self.new_user("erin", "pw")
        user = login_session(self.port, "erin", "pw")
        c = self.client()
        for method, path in SESSION_ROUTES:
            with self.subTest(path=path, session="none"):
                self.assertEqual(c.request(method, path, {"id": 1}).status, 401)
            with self.subTest(path=path, session="unknown"):
                self.assertEqual(c.request(method, path, {"id": 1}, session="f" * 64).status, 401)
        for method, path in ADMIN_ROUTES:
            with self.subTest(path=path, session="user"):
                self.assertEqual(c.request(method, path, {"id": 1}, session=user).status, 401)
        self.assertLogged("invalid admin credentials")

    def test_document_routes_check_their_members_after_the_session(self):
        c = self.client(login_session(self.port, "admin", ADMIN_PASSWORD))
        for path in NOTE_ROUTES + SYNC_ROUTES:
            with self.subTest(path=path):
                self.assertEqual(c.post(path, {}).status, 400)
                self.assertEqual(c.post(path, {"id": "1", "password": ""}).status, 400)

    def test_members_are_checked_for_presence_and_type(self):
        self.new_user("frank", "pw")
        admin = self.admin()
        h = password_hash("x", "y")
        cases = [
            ("/user/create", b"", 400),
            ("/user/create", b"{", 400),
            ("/user/create", b"[]", 400),
            ("/user/create", b"\xff\xfe", 400),
            ("/user/create", {"user": 1, "hash": h}, 400),
            ("/user/create", {"user": "x"}, 400),
            ("/user/create", {"user": "", "hash": h}, 400),
            ("/user/create", {"user": "x", "hash": ""}, 400),
            ("/user/create", {"user": "a\u0000b", "hash": h}, 400),
            ("/user/create", {"user": "frank", "hash": h}, 400),
            ("/user/create", {"user": "admin", "hash": h}, 401),
            ("/user/delete", {"id": "2"}, 400),
            ("/user/delete", {"id": 3000000000}, 400),
            ("/user/delete", {"id": 1.5}, 400),
            ("/user/delete", {"id": 999999}, 400),
            ("/user/delete", {"id": 1}, 401),
            ("/user/password", {"id": 1}, 400),
            ("/user/password", {"id": 1, "hash": ""}, 400),
            ("/user/password", {"id": "1", "hash": h}, 400),
            ("/user/password", {"id": 999999, "hash": h}, 400),
            ("/user/stats/traffic", {"user": "x"}, 200),
            ("/user/stats/traffic", {}, 400),
            ("/user/stats/traffic/reset", {"user": "x"}, 200),
            ("/user/stats/traffic/reset", {"user": 5}, 400),
            ("/document/create", {"name": 1, "uid": "a", "title": "b"}, 400),
            ("/document/create", {"name": "a", "uid": "b"}, 400),
            ("/document/download", {"id": 1.5}, 400),
            ("/document/download", {"id": 3000000000}, 400),
            ("/document/download", {}, 400),
            ("/document/download", {"id": 999999}, 500),
            ("/document/delete", {"id": "1"}, 400),
            ("/document/delete", {"id": 999999}, 500),
            ("/document/match", {"name": "a"}, 400),
            ("/document/match", {"name": "a", "uid": None}, 400),
        ]
        c = self.client(admin)
        for path, body, status in cases:
            with self.subTest(path=path, body=body):
                reply = c.post(path, body)
                self.assertEqual(reply.status, status)
                if status != 200:
                    self.assertEqual(reply.raw, b"")
        # A gzip-coded body that does not decode.
        reply = c.post("/document/create", b"not gzip", headers={"Content-Encoding": "gzip"})
        self.assertEqual(reply.status, 400)
        self.assertLogged("invalid parameters")
        self.assertLogged("can not recreate admin user")
        self.assertLogged("can note delete admin user")

    # Users ------------------------------------------------------------------

    def test_user_administration_keeps_logins_and_sessions_in_step(self):
        uid = self.new_user("Admin", "first")  # differs from "admin" in case only
        admin = self.admin()
        c = self.client(admin)
        users = c.get("/user/list").json()["users"]
        names = [u["name"] for u in users]
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
        self.assertIn({"id": uid, "name": "Admin", "traffic": 0}, users)
        self.assertIn("admin", names)

        old_one = login_session(self.port, "Admin", "first")
        old_two = login_session(self.port, "Admin", "first")
        reply = c.post("/user/password", {"id": uid, "hash": password_hash("Admin", "second")})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.raw, b"")
        self.assertEqual(c.post("/ping", session=old_one).status, 401)
        self.assertEqual(c.post("/ping", session=old_two).status, 401)
        self.assertEqual(c.post("/ping").status, 200)  # the caller's session stays
        self.assertEqual(c.login("Admin", "first").status, 401)
        session = c.login("Admin", "second").session
        self.assertTrue(session)

        self.assertEqual(c.post("/user/delete", {"id": uid}).status, 200)
        self.assertEqual(c.post("/ping", session=session).status, 401)
        self.assertEqual(c.login("Admin", "second").status, 401)
        self.assertNotIn("Admin", [u["name"] for u in c.get("/user/list").json()["users"]])
        self.assertEqual(c.post("/user/delete", {"id": uid}).status, 400)

        with sqlite3.connect(self.home.path("SyncServer.db")) as db:
            rows = db.execute("SELECT ID FROM USERS WHERE NAME='Admin'").fetchall()
        self.assertEqual(rows, [])

    def test_json_replies_are_gzip_coded_only_for_exactly_gzip(self):
        c = self.client(self.admin())
        plain = c.get("/user/list")
        coded = c.get("/user/list", headers={"Accept-Encoding": "gzip"})
        listed = c.get("/user/list", headers={"Accept-Encoding": "gzip, deflate"})
        self.assertEqual(plain.headers.get("Content-Type"), "application/json")
        self.assertEqual(coded.headers.get("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(coded.raw), plain.raw)
        self.assertIsNone(listed.headers.get("Content-Encoding"))
        self.assertEqual(listed.raw, plain.raw)
        self.assertEqual(self.initial_documents.status, 200)
        self.assertEqual(self.initial_documents.raw, b'{"documents":[]}')

    # Documents --------------------------------------------------------------

    def test_upload_download_list_match_and_delete(self):
        self.new_user("gina", "pw")
        user = login_session(self.port, "gina", "pw")
        c = self.client(user)
        before = set(self.stored_files())
        doc = self.new_document(user, "notes.qbd", uid="u-1", title="Notes")

        listed = {d["id"]: d for d in c.get("/document/list").json()["documents"]}
        self.assertEqual(listed[doc], {"id": doc, "uid": "u-1", "name": "notes.qbd",
                                       "title": "Notes", "size": -1, "modified": ""})
        self.assertEqual(c.post("/document/download", {"id": doc}).status, 500)

        content = os.urandom(300000)
        reply = c.request("PUT", "/document/upload/%d" % doc, content)
        self.assertEqual(reply.status, 201)
        self.assertEqual(reply.raw, b"")
        added = set(self.stored_files()) - before
        self.assertEqual(len(added), 1)
        stored = added.pop()
        self.assertRegex(stored, r"^[0-9a-f]{16}\.qbd$")
        st = os.stat(self.home.path("sync", stored))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(os.listdir(self.home.path("sync", "temp")), [])

        entry = {d["id"]: d for d in c.get("/document/list").json()["documents"]}[doc]
        self.assertEqual(entry["size"], len(content))
        self.assertEqual(entry["modified"], time.strftime("%Y.%m.%d %H:%M:%S",
                                                          time.gmtime(st.st_mtime)))
        download = c.post("/document/download", {"id": doc})
        self.assertEqual(download.status, 200)
        self.assertIsNone(download.headers.get("Content-Type"))
        self.assertEqual(download.raw, content)
        coded = c.post("/document/download", {"id": doc}, headers={"Accept-Encoding": "gzip"})
        self.assertEqual(coded.headers.get("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(coded.raw), content)

        # A second upload (gzip-coded, URL with a trailing "/") replaces the
        # stored file; the first one is removed.
        second = os.urandom(1000) + b"second"
        reply = c.request("PUT", "/document/upload/%d/" % doc, second, gzip_body=True)
        self.assertEqual(reply.status, 201)
        after = set(self.stored_files()) - before
        self.assertEqual(len(after), 1)
        self.assertNotIn(stored, after)
        self.assertEqual(c.post("/document/download", {"id": doc}).raw, second)

        # Failed uploads leave nothing behind: a path that names no id is
        # malformed (400), an id without a row the storage's failure (500).
        for path, status in (("/document/upload", 400), ("/document/upload/999999", 500),
                             ("/document/upload/x", 400), ("/document/upload/%dabc" % doc, 400),
                             ("/document/upload/0%d" % doc, 400),
                             ("/document/upload/%d?x=1" % doc, 400),
                             ("/document/upload/-1", 400),
                             ("/document/upload/4294967297", 400),
                             ("/document/upload/9223372036854775808", 400)):
            with self.subTest(path=path):
                self.assertEqual(c.request("PUT", path, b"data").status, status)
        self.assertEqual(os.listdir(self.home.path("sync", "temp")), [])
        self.assertEqual(set(self.stored_files()) - before, after)

        # Match: the first of equal rows; exact bytes only.
        twin = self.new_document(user, "notes.qbd", uid="u-1", title="Twin")
        self.assertGreater(twin, doc)
        self.assertEqual(c.post("/document/match", {"name": "notes.qbd", "uid": "u-1"}).json(),
                         {"id": doc})
        self.assertEqual(c.post("/document/match", {"name": "Notes.qbd", "uid": "u-1"}).json(),
                         {"id": -1})

        # Delete: admin only; the row, its stored file and then the download go.
        self.assertEqual(c.post("/document/delete", {"id": doc}).status, 401)
        admin = self.client(self.admin())
        reply = admin.post("/document/delete", {"id": doc})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.raw, b"")
        self.assertEqual(set(self.stored_files()) - before, set())
        self.assertEqual(c.post("/document/download", {"id": doc}).status, 500)
        self.assertEqual(admin.post("/document/delete", {"id": doc}).status, 500)
        ids = [d["id"] for d in c.get("/document/list").json()["documents"]]
        self.assertNotIn(doc, ids)
        self.assertIn(twin, ids)

    def test_stored_file_extension_comes_only_from_a_plain_extension(self):
        user = login_session(self.port, "admin", ADMIN_PASSWORD)
        c = self.client(user)
        cases = [
            ("report.qbdb", ".qbdb"),
            ("dir.qbd/../../../etc/passwd", ""),
            ("..\\..\\evil.qbz", ".qbz"),
            ("name.verylongext1", ""),
            ("name.q b", ""),
            ("noext", ""),
        ]
        for name, extension in cases:
            with self.subTest(name=name):
                before = set(self.stored_files())
                doc = self.new_document(user, name)
                self.assertEqual(c.request("PUT", "/document/upload/%d" % doc, b"x").status, 201)
                (stored,) = set(self.stored_files()) - before
                self.assertRegex(stored, STORED_FILE)
                self.assertEqual(stored[16:], extension)

    def test_declared_body_beyond_the_limit_is_answered_413_and_closes(self):
        session = login_session(self.port, "admin", ADMIN_PASSWORD)
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        with qb_e2e.client_context().wrap_socket(raw) as tls:
            tls.sendall(("PUT /document/upload/1 HTTP/1.1\r\nHost: x\r\nAuth: session=%s\r\n"
                         "Content-Length: %d\r\n\r\n" % (session, MAX_REQUEST_BYTES + 1)).encode())
            tls.sendall(b"x" * 1000)
            data = bytearray()
            try:
                while True:
                    piece = tls.recv(4096)
                    if not piece:
                        break
                    data += piece
            except (ConnectionResetError, ssl.SSLError):
                pass
            self.assertTrue(data.startswith(b"HTTP/1.1 413 Request Entity Too Large\r\n"), data)

    # Connections ------------------------------------------------------------

    def test_several_requests_share_one_connection(self):
        c = self.client()
        session = c.login("admin", ADMIN_PASSWORD).session
        sock = c.conn.sock
        self.assertIsNotNone(sock)
        c.session = session
        for _ in range(3):
            self.assertEqual(c.post("/ping").status, 200)
        self.assertEqual(c.get("/document/list").status, 200)
        self.assertEqual(c.post("/document/match", {"name": "a", "uid": "b"}).json(), {"id": -1})
        self.assertIs(c.conn.sock, sock)

    def test_tls10_client_is_served(self):
        with Client(self.port, tls_version=ssl.TLSVersion.TLSv1) as c:
            reply = c.login("admin", ADMIN_PASSWORD)
            self.assertEqual(reply.status, 200)
            self.assertEqual(c.conn.sock.version(), "TLSv1")
            self.assertEqual(c.post("/ping", session=reply.session).status, 200)

    def test_many_clients_at_once(self):
        clients = 24  # more than the server's 15 connection threads
        admin = self.admin()
        barrier = threading.Barrier(clients)
        statuses = [[] for _ in range(clients)]
        errors = []
        content = os.urandom(10000)

        def connect():
            # A connection the server has no place for is closed before its
            # handshake: nothing was sent yet, so try again.
            deadline = time.monotonic() + 120
            while True:
                c = Client(self.port)
                try:
                    c.conn.connect()
                    return c
                except OSError:  # ssl.SSLError is one
                    c.close()
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)

        def work(i):
            try:
                barrier.wait()
                with connect() as c:
                    name = "load%02d" % i
                    reply = c.post("/user/create", {"user": name,
                                                    "hash": password_hash(name, "pw")},
                                   session=admin)
                    statuses[i].append(reply.status)
                    login = c.login(name, "pw")
                    statuses[i].append(login.status)
                    c.session = login.session
                    reply = c.post("/document/create",
                                   {"name": name + ".qbd", "uid": name, "title": name})
                    statuses[i].append(reply.status)
                    doc = reply.json()["id"]
                    statuses[i].append(c.request("PUT", "/document/upload/%d" % doc,
                                                 content).status)
                    download = c.post("/document/download", {"id": doc})
                    statuses[i].append(download.status)
                    if download.raw != content:
                        errors.append("%s: downloaded bytes differ" % name)
                    statuses[i].append(c.get("/document/list").status)
                    statuses[i].append(c.post("/ping").status)
            except Exception as e:  # reported below, with the thread's name
                errors.append("client %d: %r" % (i, e))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for i in range(clients):
            self.assertEqual(statuses[i], [200, 200, 200, 201, 200, 200, 200], "client %d" % i)
        names = {u["name"] for u in self.client(admin).get("/user/list").json()["users"]}
        for i in range(clients):
            self.assertIn("load%02d" % i, names)
            self.assertTrue(login_session(self.port, "load%02d" % i, "pw"))


if __name__ == "__main__":
    qb_e2e.main()
