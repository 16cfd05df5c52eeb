"""QbSyncServer across restarts on one home: certificate generation and
reuse, the port's precedence, the first admin password and its reset, data
that survives and sessions that do not, the service manager's notices, the
lowest TLS version, and clean exits on SIGINT and SIGTERM."""

import os
import signal
import socket
import ssl
import stat
import subprocess
import unittest

import qb_e2e
from qb_e2e import Client, Home, Server, free_port, login_session, password_hash

GENERATING = "Generating new certificate"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def peer_certificate(port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    with qb_e2e.client_context().wrap_socket(raw) as tls:
        return tls.getpeercert(binary_form=True)


def handshake_succeeds(port, version):
    try:
        with Client(port, tls_version=version) as c:
            c.conn.connect()
            return True
    except (ssl.SSLError, ConnectionResetError):
        return False


class ServerLifecycleTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def start(self, args, name, env=None):
        server = Server(self.home, args, env=env, name=name)
        self.addCleanup(server.kill)
        server.wait_listening()
        return server

    def test_restarts_keep_data_and_certificate_but_not_sessions(self):
        file_port, option_port = free_port(), free_port()
        # Outside the data directory, which the server is to make itself.
        first_config = os.path.join(self.home.root, "first.ini")
        # A key size below the generator's floor gets the floor.
        qb_e2e.write_ini(first_config, {"Service": {"Port": file_port},
                                        "Security": {"CertificateKeySize": 256}})

        # First start: the command line's port wins over the file's; the
        # certificate, the database and the data directory are made,
        # owner-only.
        first = self.start(["--config", first_config, "--port", str(option_port)], "first")
        self.assertEqual(first.port, option_port)
        log = first.log()
        self.assertIn(GENERATING + "(2048-bit RSA key)", log)
        # No DefaultAdminHash: "admin" got a random password, written to a
        # file of the data directory and shown once in the log.
        first_password = qb_e2e.initial_admin_password(self.home)
        self.assertEqual(qb_e2e.shown_admin_passwords(log), [first_password])
        with Client(first.port) as c:
            self.assertEqual(c.login("admin", first_password).status, 200)
        for name, mode in [("server.pem", 0o600), ("SyncServer.db", 0o600), ("", 0o700),
                           (qb_e2e.INITIAL_ADMIN_PASSWORD, 0o600)]:
            with self.subTest(file=name):
                self.assertEqual(stat.S_IMODE(os.stat(self.home.path(name)).st_mode), mode)
        key = subprocess.run(["openssl", "rsa", "-in", self.home.path("server.pem"), "-noout",
                              "-text"], capture_output=True, text=True, check=True).stdout
        self.assertRegex(key, r"Private-Key: \(2048 bit")
        certificate = peer_certificate(first.port)
        pem = read_bytes(self.home.path("server.pem"))
        self.assertEqual(first.stop(signal.SIGINT), 0)
        self.assertIn("SIGINT received", first.log())

        # Second start: a configured default admin hash with the reset; the
        # certificate is loaded, not made again.
        self.home.write_config({
            "Service": {"Port": file_port},
            "Security": {"DefaultAdminHash": password_hash("admin", "first")},
        })
        second = self.start(["--reset-admin-password", "--port", str(option_port)], "second")
        log = second.log()
        self.assertIn("Reset admin password to default one", log)
        self.assertNotIn(GENERATING, log)
        self.assertEqual(qb_e2e.shown_admin_passwords(log), [])
        with Client(second.port) as c:
            self.assertEqual(c.login("admin", first_password).status, 401)
        self.assertEqual(peer_certificate(second.port), certificate)
        admin = login_session(second.port, "admin", "first")
        with Client(second.port, session=admin) as c:
            self.assertEqual(c.post("/user/create", {"user": "kept",
                                                     "hash": password_hash("kept", "pw")}).status,
                             200)
            doc = c.post("/document/create", {"name": "kept.qbz", "uid": "k",
                                              "title": "Kept"}).json()["id"]
            content = os.urandom(50000)
            self.assertEqual(c.request("PUT", "/document/upload/%d" % doc, content).status, 201)
            self.assertEqual(c.post("/user/password",
                                    {"id": 1, "hash": password_hash("admin", "second")}).status,
                             200)
        user = login_session(second.port, "kept", "pw")
        # An idle kept-alive connection does not hold the stop up.
        idle = Client(second.port, session=user)
        self.addCleanup(idle.close)
        self.assertEqual(idle.post("/ping").status, 200)
        self.assertEqual(second.stop(signal.SIGTERM), 0)

        # Third start, as a service of a (stand-in) service manager, on the
        # file's port, refusing TLS below 1.2.
        self.home.write_config({
            "Service": {"Port": file_port},
            "Security": {"DefaultAdminHash": password_hash("admin", "first"),
                         "MinTlsVersion": "1.2"},
        })
        notify_path = os.path.join(self.home.root, "notify.sock")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(notify_path)
        notify.settimeout(60)
        third = self.start([], "third", env={"NOTIFY_SOCKET": notify_path})
        self.assertEqual(third.port, file_port)
        self.assertEqual(notify.recv(256), b"READY=1")
        self.assertEqual(peer_certificate(third.port), certificate)
        self.assertEqual(read_bytes(self.home.path("server.pem")), pem)
        self.assertNotIn(GENERATING, third.log())

        with Client(third.port) as c:
            for session in (admin, user):
                self.assertEqual(c.post("/ping", session=session).status, 401)
            self.assertEqual(c.login("admin", "first").status, 401)  # the new hash was kept
            c.session = c.login("admin", "second").session
            self.assertTrue(c.session)
            self.assertIn("kept", [u["name"] for u in c.get("/user/list").json()["users"]])
            self.assertEqual(c.post("/document/download", {"id": doc}).raw, content)
        self.assertTrue(login_session(third.port, "kept", "pw"))

        self.assertFalse(handshake_succeeds(third.port, ssl.TLSVersion.TLSv1))
        self.assertTrue(handshake_succeeds(third.port, ssl.TLSVersion.TLSv1_2))

        self.assertEqual(third.stop(signal.SIGTERM), 0)
        self.assertEqual(notify.recv(256), b"STOPPING=1")
        self.assertIn("SIGTERM received", third.log())


if __name__ == "__main__":
    qb_e2e.main()
