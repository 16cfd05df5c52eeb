"""REST calls the benchmark scripts make to set up their runs: logging in
as "admin" with the password "bench", storing documents and reading them,
over TLS with Python's standard library (imported by the scripts' Python
parts, not run)."""

import hashlib
import http.client
import json
import os
import ssl
import sys

ADMIN_HASH = hashlib.sha256(b"admin:bench").hexdigest()


def fail(text):
    sys.exit("benchmark set-up: " + text)


class Api:
    """One kept-alive connection to QbSyncServer on loopback."""

    def __init__(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the run's own self-signed certificate
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=600)
        self.session = None

    def login(self, user="admin", user_hash=ADMIN_HASH):
        """A new session of |user|, whose password hash is |user_hash| ("admin"
        by default); it becomes this connection's session too."""
        nonce = os.urandom(32).hex()
        auth = hashlib.sha256(("%s:%s:%s" % (user, user_hash, nonce)).encode()).hexdigest()
        body = {"user": user, "nonce": nonce, "auth": auth, "protocol": "2"}
        self.conn.request("POST", "/login", json.dumps(body))
        reply = self.conn.getresponse()
        reply.read()
        value = reply.getheader("Auth") or ""
        if reply.status != 200 or not value.startswith("session="):
            fail("login answered %d" % reply.status)
        self.session = value[len("session="):]
        return self.session

    def call(self, path, body, method="POST"):
        """The reply body of a request that must succeed."""
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.conn.request(method, path, body, {"Auth": "session=" + self.session})
        reply = self.conn.getresponse()
        data = reply.read()
        if reply.status not in (200, 201):
            fail("%s answered %d" % (path, reply.status))
        return data

    def status(self, path, body):
        """The status of a POST of the JSON |body|, whatever it is."""
        self.conn.request("POST", path, json.dumps(body), {"Auth": "session=" + self.session})
        reply = self.conn.getresponse()
        reply.read()
        return reply.status

    def store(self, name, path):
        """Stores the file |path| as a new document |name|; its id."""
        doc_id = json.loads(self.call("/document/create", {"name": name, "uid": name, "title": name}))["id"]
        with open(path, "rb") as f:
            self.call("/document/upload/%d" % doc_id, f.read(), "PUT")
        return doc_id

    def tree(self, doc_id):
        return json.loads(self.call("/document/tree", {"id": doc_id, "password": ""}))


def user_api(admin, port, name):
    """A kept-alive connection logged in as the user |name| (made by |admin|
    when missing; every user's password is "bench")."""
    pw_hash = hashlib.sha256(("%s:bench" % name).encode()).hexdigest()
    admin.conn.request("POST", "/user/create", json.dumps({"user": name, "hash": pw_hash}),
                       {"Auth": "session=" + admin.session})
    reply = admin.conn.getresponse()
    reply.read()
    api = Api(port)
    nonce = os.urandom(32).hex()
    auth = hashlib.sha256(("%s:%s:%s" % (name, pw_hash, nonce)).encode()).hexdigest()
    api.conn.request("POST", "/login", json.dumps(
        {"user": name, "nonce": nonce, "auth": auth, "protocol": "2"}))
    login = api.conn.getresponse()
    login.read()
    value = login.getheader("Auth") or ""
    if login.status != 200 or not value.startswith("session="):
        fail("login of %s answered %d" % (name, login.status))
    api.session = value[len("session="):]
    return api


def spread(notes, count):
    """|count| notes spread evenly over the list |notes|."""
    return notes[:: max(1, len(notes) // count)][:count]


def compact(value):
    return json.dumps(value, separators=(",", ":"))
