"""A full or failing disk, end to end: the data folder on a small file system
(a 192 MiB tmpfs mounted for the test; skipped where mounting is not
allowed). One account's held bodies take all the room the server gives
bodies in its temporary folder; the margin it keeps for saves lets another
user's note writes through; what finds no room is answered 503, never 400
or 500; and no acknowledged write is lost, across a restart and a kill -9.
A save or a body that meets a disk filled from outside is answered 503 and
changes nothing. Gzip downloads of large database documents take their
copies' and codings' room from the same folder's budget: answered 200 or
503, never 500, beside another user's saves."""

import errno
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

import stored_documents
from qb_e2e import Client, Home, Server, login_session, password_hash
from server_load_test import read_reply, tls_socket

MIB = 1 << 20
KIB = 1 << 10
DISK_BYTES = 192 * MIB
ADMIN_PASSWORD = "e2e admin password"
USERS = {"mallory": "mallory password", "alice": "alice password", "bob": "bob password"}
# The attacker's held bodies: each declares HELD_BYTES and sends all but its
# last MiB at once, then a piece every TRICKLE_SECONDS, twice what the
# slowest pace the server takes asks for, so it keeps its room.
HELD_BYTES = 16 * MIB
TRICKLE_SECONDS = 2.0
TRICKLE_PIECE = b"a" * int(2 * 1024 * TRICKLE_SECONDS)
# What the server logs when a body holds n bytes of room in the temporary
# folder (it takes its room as it arrives), and when one waits for room.
ROOM_HELD = "HTTP body holds %d bytes of room in the temporary folder"
ROOM_WAIT = "HTTP body waits for room in the temporary folder"
# Bob's database documents, downloaded at once: each about DOCUMENT_BYTES of
# data that does not compress, so a copy and a coding take that much each.
DOWNLOADED_DOCUMENTS = 6
DOCUMENT_BYTES = 16 * MIB
DOWNLOAD_ROUNDS = 3


def mount_small_disk(path):
    """Mounts a DISK_BYTES tmpfs at |path|; a reason when that is not
    allowed here."""
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % DISK_BYTES,
                             "tmpfs", path], capture_output=True, text=True)
    if result.returncode != 0:
        return "cannot mount a tmpfs here (needs root and the right to mount): " + (
            result.stderr.strip() or "mount failed")
    return None


def fill_disk(folder):
    """Fills the file system of |folder| with one file; its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (MIB, 4 * KIB, 1):
            piece = b"\0" * size
            while True:
                try:
                    f.write(piece)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    return path


class HeldBody:
    """A note write of HELD_BYTES on a connection of its own, sent but for its
    last MiB, then trickled until stopped; its status once answered."""

    def __init__(self, port, session, sel):
        start = ('{"id":%d,"password":"","note":"%s","data":"' % (sel["id"], sel["note"])).encode()
        self.body_start = start + b"a" * (HELD_BYTES - MIB - len(start))
        self.head = ("POST /document/note/write HTTP/1.1\r\nAuth: session=%s\r\n"
                     "Content-Length: %d\r\n\r\n" % (session, HELD_BYTES)).encode()
        self.tls = tls_socket(port, timeout=300)
        self.stopped = threading.Event()
        self.status = None
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        try:
            self.tls.sendall(self.head)
            view = memoryview(self.body_start)
            for at in range(0, len(view), MIB):
                self.tls.sendall(view[at:at + MIB])
            # Trickles until stopped, or until the server answers.
            while not self.stopped.is_set():
                self.tls.settimeout(TRICKLE_SECONDS)
                try:
                    reply = self.tls.recv(65536)
                except socket.timeout:
                    self.tls.settimeout(300)
                    self.tls.sendall(TRICKLE_PIECE)
                    continue
                # "HTTP/1.1 503 ...", or nothing when it was closed.
                self.status = int(reply.split(b" ")[1]) if reply else 0
                return
        except (OSError, ValueError):
            pass
        if not self.stopped.is_set() and self.status is None:
            try:
                self.status = read_reply(self.tls)[0]
            except (OSError, ConnectionError, ValueError):
                self.status = 0

    def stop(self):
        self.stopped.set()
        try:
            # The socket's own shutdown (not TLS's) ends a send in progress.
            socket.socket.shutdown(self.tls, socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.tls.close()


class FullDiskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        os.makedirs(cls.home.data_dir)
        reason = mount_small_disk(cls.home.data_dir)
        if reason:
            cls.home.remove()
            raise unittest.SkipTest(reason)
        cls.home.write_config({
            "Security": {"DefaultAdminHash": password_hash("admin", ADMIN_PASSWORD)},
            "Logging": {"LogScreenLevel": 5},
        })
        cls.server = None
        cls.start_server()
        admin = login_session(cls.port, "admin", ADMIN_PASSWORD)
        with Client(cls.port, session=admin) as c:
            for user, password in USERS.items():
                reply = c.post("/user/create", {"user": user, "hash": password_hash(user,
                                                                                     password)})
                assert reply.status == 200, reply.status
            cls.docs = {}
            # The HTML of every note as stored, which writes change.
            cls.originals = {}
            for extension in (".qbd", ".qbdb"):
                reply = c.post("/document/create", {"name": "doc" + extension, "uid": "u",
                                                    "title": "t"})
                doc_id = reply.json()["id"]
                assert c.request("PUT", "/document/upload/%d" % doc_id,
                                 make_document(cls.home, extension)).status == 201
                tree = c.post("/document/tree", {"id": doc_id, "password": ""}).json()
                notes = [n["id"] for n in tree["notes"]]
                cls.docs[extension] = {"id": doc_id, "password": "", "notes": notes}
                for i, note in enumerate(notes):
                    reply = c.post("/document/note", {"id": doc_id, "password": "", "note": note})
                    cls.originals[(extension, i)] = reply.body.decode("utf-8")
        # What each note was last acknowledged to hold: (extension, note) ->
        # a marker in its text.
        cls.acknowledged = {}

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.server is not None:
                cls.server.kill()
        finally:
            subprocess.run(["umount", "-l", cls.home.data_dir])
            cls.home.remove()

    @classmethod
    def start_server(cls):
        cls.server = Server(cls.home, ["--port", "0"])
        cls.port = cls.server.wait_listening()

    def session(self, user):
        return login_session(self.port, user, USERS[user])

    def sel(self, extension, note):
        doc = self.docs[extension]
        return {"id": doc["id"], "password": "", "note": doc["notes"][note]}

    def write_note(self, c, extension, note, size, marker, gzip_body=False):
        """Writes |note| with a text of about |size| bytes holding |marker|
        (the body gzip-coded when asked); the status. A 200 is remembered as
        acknowledged."""
        sel = self.sel(extension, note)
        html = self.originals[(extension, note)]
        text = marker + " " + "x" * max(size - len(html), 0)
        data = re.sub(r"Text of note \d+\.", text, html, count=1)
        self.assertIn(marker, data)
        status = c.post("/document/note/write", dict(sel, data=data), gzip_body=gzip_body).status
        if status == 200:
            self.acknowledged[(extension, note)] = marker
        return status

    def assert_acknowledged_kept(self, when):
        with Client(self.port, session=self.session("alice")) as c:
            for (extension, note), marker in self.acknowledged.items():
                reply = c.post("/document/note", self.sel(extension, note))
                self.assertEqual(reply.status, 200, when)
                self.assertIn(marker, reply.body.decode("utf-8"), (when, extension, note))

    def wait_log_count(self, text, count, timeout=300.0):
        deadline = time.monotonic() + timeout
        while True:
            found = self.server.log().count(text)
            if found >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def hold_all_the_room(self, session):
        """Held bodies of the attacker until one finds no room: (those that
        hold room, the one that waits)."""
        held = []
        waits = self.server.log().count(ROOM_WAIT)
        sel = self.sel(".qbd", 0)
        given_text = ROOM_HELD % (HELD_BYTES - MIB)
        for _ in range(DISK_BYTES // HELD_BYTES):
            given = self.server.log().count(given_text)
            body = HeldBody(self.port, session, sel)
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                log = self.server.log()
                if log.count(given_text) > given:
                    held.append(body)
                    break
                if log.count(ROOM_WAIT) > waits:
                    return held, body
                time.sleep(0.05)
            else:
                self.fail("a held body was neither given room nor made to wait")
        self.fail("the attacker's bodies took more than the disk")

    def large_database(self):
        """The bytes of a ".qbdb" document padded with DOCUMENT_BYTES of
        random data."""
        path = os.path.join(self.home.root, "large.qbdb")
        with open(path, "wb") as f:
            f.write(make_document(self.home, ".qbdb"))
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE padding(data BLOB)")
        for _ in range(DOCUMENT_BYTES // MIB):
            db.execute("INSERT INTO padding VALUES (?)", (os.urandom(MIB),))
        db.commit()
        db.close()
        with open(path, "rb") as f:
            return f.read()

    def download_rounds(self, bob, ids, data):
        """DOWNLOAD_ROUNDS rounds of gzip downloads of every document in |ids|
        at once (each holding |data|), while alice saves a note in each
        format; the downloads' statuses. Each download answered 200 sends the
        document; each save is answered 200."""
        statuses = []
        saves = 0
        with Client(self.port, session=self.session("alice"), timeout=300) as alice:
            for round_number in range(DOWNLOAD_ROUNDS):
                replies = {}

                def download(doc_id):
                    with Client(self.port, session=bob, timeout=300) as c:
                        replies[doc_id] = c.post("/document/download", {"id": doc_id},
                                                 headers={"Accept-Encoding": "gzip"})

                threads = [threading.Thread(target=download, args=(doc_id,)) for doc_id in ids]
                for thread in threads:
                    thread.start()
                # Saves while the downloads are under way, and one at least.
                while True:
                    for extension in (".qbd", ".qbdb"):
                        saves += 1
                        marker = "alice saved %d beside downloads" % saves
                        self.assertEqual(self.write_note(alice, extension, 7, 4 * KIB, marker),
                                         200, (round_number, extension))
                    if not any(thread.is_alive() for thread in threads):
                        break
                for thread in threads:
                    thread.join()
                for doc_id in ids:
                    reply = replies[doc_id]
                    statuses.append(reply.status)
                    self.assertIn(reply.status, (200, 503), (round_number, doc_id))
                    if reply.status == 200:
                        self.assertTrue(reply.body == data, (round_number, doc_id))
        return statuses

    def test_downloads_of_large_documents_leave_the_margin_to_saves(self):
        bob = self.session("bob")
        data = self.large_database()
        ids = []
        filler = None
        try:
            with Client(self.port, session=bob, timeout=300) as c:
                for i in range(DOWNLOADED_DOCUMENTS):
                    reply = c.post("/document/create", {"name": "large%d.qbdb" % i,
                                                        "uid": "l%d" % i, "title": "l"})
                    self.assertEqual(reply.status, 200)
                    ids.append(reply.json()["id"])
                    self.assertEqual(c.request("PUT", "/document/upload/%d" % ids[-1],
                                               data).status, 201)
            # Room for a copy and not much more beyond the margin: the
            # downloads take turns in it.
            with_room = self.download_rounds(bob, ids, data)
            self.assertIn(200, with_room)
            # Less free than the margin: no room for a copy at all.
            fs = os.statvfs(self.home.data_dir)
            free = fs.f_bavail * fs.f_frsize
            filler = os.path.join(self.home.data_dir, "filler")
            with open(filler, "wb") as f:
                os.posix_fallocate(f.fileno(), 0, free - 40 * MIB)
            without_room = self.download_rounds(bob, ids, data)
            print("\ndownloads of %d documents of %d MiB, %d rounds: %s with room for one, %s "
                  "with 40 MiB free" % (len(ids), DOCUMENT_BYTES // MIB, DOWNLOAD_ROUNDS,
                                        with_room, without_room), file=sys.stderr)
        finally:
            if filler is not None:
                os.remove(filler)
            admin = login_session(self.port, "admin", ADMIN_PASSWORD)
            with Client(self.port, session=admin) as c:
                for doc_id in ids:
                    self.assertEqual(c.post("/document/delete", {"id": doc_id}).status, 200)
        self.assert_acknowledged_kept("after the downloads")

    def test_one_account_takes_the_room_and_the_others_go_on(self):
        mallory = self.session("mallory")
        held, waiting = self.hold_all_the_room(mallory)
        try:
            self.assertGreater(len(held), 0)
            # Its upload larger than the room left waits beside its write.
            upload = {}
            with Client(self.port, session=mallory) as c:
                own = c.post("/document/create", {"name": "own.qbd", "uid": "o", "title": "o"})
                self.assertEqual(own.status, 200)

            def upload_doc():
                with Client(self.port, session=mallory, timeout=300) as c:
                    upload["status"] = c.request("PUT", "/document/upload/%d" % own.json()["id"],
                                                 b"u" * (24 * MIB)).status

            uploader = threading.Thread(target=upload_doc)
            uploader.start()
            with Client(self.port, session=self.session("alice")) as c:
                for extension in (".qbd", ".qbdb"):
                    for note, size in ((1, 4 * KIB), (2, 256 * KIB)):
                        status = self.write_note(c, extension, note, size,
                                                 "alice written %d" % size)
                        self.assertEqual(status, 200, (extension, size))
            with Client(self.port) as c:
                self.assertEqual(c.login("mallory", USERS["mallory"]).status, 200)
            with Client(self.port, session=mallory) as c:
                self.assertEqual(c.post("/document/note", self.sel(".qbdb", 3)).status, 200)
                self.assertEqual(c.post("/document/create", {"name": "new.qbd", "uid": "n",
                                                             "title": "n"}).status, 200)
            uploader.join()
            waiting.thread.join()
            print("\nheld bodies of %d MiB: %d; the attacker's next write: %s, its upload of "
                  "24 MiB: %s" % (HELD_BYTES // MIB, len(held), waiting.status, upload["status"]),
                  file=sys.stderr)
            self.assertEqual(waiting.status, 503)
            self.assertEqual(upload["status"], 503)
        finally:
            for body in held:
                body.stop()
            waiting.stop()
        # Its bodies ended: every write goes through, its own too.
        with Client(self.port, session=mallory) as c:
            for extension in (".qbd", ".qbdb"):
                self.assertEqual(self.write_note(c, extension, 4, 2 * MIB,
                                                 "mallory written after"), 200)
        self.assert_acknowledged_kept("before a restart")

        self.assertEqual(self.server.stop(), 0)
        self.start_server()
        self.assert_acknowledged_kept("after a restart")

        # Killed while a held note write and an upload are in flight.
        upload_head = ("PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\n"
                       "Content-Length: %d\r\n\r\n" % (self.docs[".qbdb"]["id"], mallory,
                                                       8 * MIB)).encode()
        mallory = self.session("mallory")
        in_flight = HeldBody(self.port, mallory, self.sel(".qbd", 0))
        self.assertEqual(self.wait_log_count(ROOM_HELD % (HELD_BYTES - MIB), 1), 1)
        uploading = tls_socket(self.port, timeout=60)
        uploading.sendall(upload_head + b"u" * (4 * MIB))
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.wait_exit()
        in_flight.stop()
        uploading.close()
        self.start_server()
        self.assert_acknowledged_kept("after a kill -9")
        self.assertEqual(os.listdir(self.home.path("sync", "temp")), [])

    def test_a_save_on_a_full_disk_is_answered_503_and_keeps_the_document(self):
        with Client(self.port, session=self.session("alice")) as c:
            for extension in (".qbd", ".qbdb"):
                self.assertEqual(self.write_note(c, extension, 5, 4 * KIB, "before the fill"),
                                 200)
                filler = fill_disk(self.home.data_dir)
                try:
                    status = self.write_note(c, extension, 5, 4 * KIB, "on a full disk")
                finally:
                    os.remove(filler)
                self.assertEqual(status, 503, extension)
                reply = c.post("/document/note", self.sel(extension, 5))
                self.assertEqual(reply.status, 200)
                self.assertIn("before the fill", reply.body.decode("utf-8"))
                self.assertEqual(self.write_note(c, extension, 5, 4 * KIB, "after the fill"), 200)

    def test_a_save_that_fills_the_disk_is_answered_503_and_keeps_the_document(self):
        # One note makes the document large, and the disk is filled to leave
        # a little more than the document's size: the body (gzip-coded or
        # plain, it waits in the temporary folder) has room, the save starts,
        # and its copy of the document with another note changed fills the
        # disk partway, in the format's own writes.
        ballast, change = 64 * MIB, 24 * MIB
        with Client(self.port, session=self.session("alice"), timeout=300) as c:
            self.assertEqual(self.write_note(c, ".qbd", 6, 4 * KIB, "before the fill"), 200)
            self.assertEqual(self.write_note(c, ".qbd", 7, ballast, "ballast"), 200)
            for gzip_body in (True, False):
                filler = fill_disk(self.home.data_dir)
                try:
                    os.truncate(filler, os.path.getsize(filler) - (ballast + 12 * MIB))
                    status = self.write_note(c, ".qbd", 6, change, "on a full disk",
                                             gzip_body=gzip_body)
                finally:
                    os.remove(filler)
                self.assertEqual(status, 503, gzip_body)
                reply = c.post("/document/note", self.sel(".qbd", 6))
                self.assertEqual(reply.status, 200)
                self.assertIn("before the fill", reply.body.decode("utf-8"))
            # The document small again, for the tests after this one.
            self.assertEqual(self.write_note(c, ".qbd", 7, 4 * KIB, "after the fill"), 200)

    def test_a_body_whose_disk_fills_as_it_arrives_is_answered_503(self):
        session = self.session("alice")
        sel = self.sel(".qbd", 6)
        body = json.dumps(dict(sel, data=self.originals[(".qbd", 6)] + "y" * (4 * MIB))).encode()
        head = ("POST /document/note/write HTTP/1.1\r\nAuth: session=%s\r\n"
                "Content-Length: %d\r\n\r\n" % (session, len(body))).encode()
        tls = tls_socket(self.port, timeout=120)
        filler = None
        # Once its first MiB and a byte arrived, the body holds room for two:
        # the disk is filled before the second is written.
        held = self.server.log().count(ROOM_HELD % (2 * MIB))
        try:
            tls.sendall(head + body[:MIB + 1])
            self.assertGreater(self.wait_log_count(ROOM_HELD % (2 * MIB), held + 1), held)
            filler = fill_disk(self.home.data_dir)
            try:
                tls.sendall(body[MIB + 1:])
            except OSError:
                pass  # answered and closed before the rest went
            status = read_reply(tls)[0]
        finally:
            tls.close()
            if filler:
                os.remove(filler)
        self.assertEqual(status, 503)
        self.assertIn("Failed to write the request body to a file (errno %d)" % errno.ENOSPC,
                      self.server.log())


def make_document(home, extension):
    path = os.path.join(home.root, "made" + extension)
    subprocess.run([stored_documents._make_document, path, "8", ""], check=True)
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    stored_documents.main()
