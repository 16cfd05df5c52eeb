"""Downloads of one document share their temporary files. Thirty gzip
downloads of a large ".qbdb" whose replies are never read hold one database
copy and one gzip coding in the server's temporary folder, within twice the
document's size (one per reply made 30 copies and 30 codings), while another
user logs in and reads a note; the files go when the replies end. The bytes
held are read from the server's open files (/proc/PID/fd)."""

import base64
import gzip
import os
import threading
import time
import unittest

import qb_e2e
import stored_documents
from connections_test import read_large_reply
from qb_e2e import Client
from server_load_test import tls_socket
from stored_documents import StoredDocumentsTest

DOWNLOADS = 30
ATTACHMENT_BYTES = 8 << 20
# Another user's login and note read may take this long at most while the
# downloads are made (on an idle server: milliseconds; a stalled server
# drops the login after the queue's 10 s).
OTHER_USER_SECONDS = 8.0
READER = "reader"
READER_PASSWORD = "reader password"


def temporary_bytes(pid, temp_dir):
    """Bytes of the files in |temp_dir| the process has open (named or not)."""
    total = 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
            if target.startswith(temp_dir + "/"):
                total += os.stat(os.path.join(fd_dir, fd)).st_size
        except OSError:
            pass  # closed meanwhile
    return total


class PeakWatch:
    """Samples temporary_bytes until stopped; the largest value seen."""

    def __init__(self, pid, temp_dir):
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(pid, temp_dir))
        self._thread.start()

    def _run(self, pid, temp_dir):
        while not self._stop.is_set():
            self.peak = max(self.peak, temporary_bytes(pid, temp_dir))
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


class SharedDownloadsTest(StoredDocumentsTest):
    CONFIG = {"Service": {"MaxRequestBytes": str(256 << 20)}}

    def ask_for_download(self):
        tls = tls_socket(self.port, timeout=300)
        self.addCleanup(tls.close)
        body = ('{"id":%d}' % self.doc).encode()
        tls.sendall(("POST /document/download HTTP/1.1\r\nAuth: session=%s\r\n"
                     "Accept-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                     % (self.session, len(body))).encode() + body)
        return tls

    def other_user(self):
        """Logs in as another user and reads a note; the seconds it took."""
        start = time.monotonic()
        with Client(self.port, timeout=60) as c:
            reply = c.login(READER, READER_PASSWORD)
            self.assertEqual(reply.status, 200)
            c.session = reply.session
            tree = c.post("/document/tree", {"id": self.other, "password": ""})
            self.assertEqual(tree.status, 200)
            note = tree.json()["notes"][0]["id"]
            self.assertEqual(c.post("/document/note", {"id": self.other, "password": "",
                                                       "note": note}).status, 200)
        return time.monotonic() - start

    def test_unread_gzip_downloads_share_one_copy_and_one_coding(self):
        c = self.client()
        self.assertEqual(c.post("/user/create", {
            "user": READER, "hash": qb_e2e.password_hash(READER, READER_PASSWORD)}).status, 200)
        self.other = self.store(".qbd", self.make_file(".qbd", 20))
        self.doc = self.store(".qbdb", self.make_file(".qbdb", 20))
        sel = {"id": self.doc, "password": ""}
        note = c.post("/document/tree", sel).json()["notes"][0]["id"]
        text = b"".join(b"line %d of a long note attachment\n" % i
                        for i in range(ATTACHMENT_BYTES // 34))
        self.assertEqual(c.post("/document/note/attachment/create", dict(
            sel, note=note, pos=0, title="big.txt", created=1700000000, size=len(text),
            hash="h", data=base64.b64encode(text).decode())).status, 200)
        stored = c.post("/document/download", {"id": self.doc}).body
        size = len(stored)
        self.assertGreater(size, ATTACHMENT_BYTES)
        idle_seconds = self.other_user()

        temp_dir = self.home.path("sync", "temp")
        pid = self.server.proc.pid
        watch = PeakWatch(pid, temp_dir)
        try:
            sockets = [self.ask_for_download() for _ in range(DOWNLOADS)]
            busy_seconds = self.other_user()
            # Every reply has started (its head came): all are made, none read.
            heads = []
            for tls in sockets:
                data = bytearray()
                while b"\r\n\r\n" not in data:
                    piece = tls.recv(65536)
                    self.assertTrue(piece, "closed before the reply")
                    data += piece
                heads.append(data)
        finally:
            peak = watch.stop()
        for data in heads:
            self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:100])
            self.assertIn(b"Content-Encoding: gzip", data)
        self.assertGreater(peak, 0)
        self.assertLessEqual(peak, 2 * size,
                             "%d temporary bytes held for a document of %d" % (peak, size))
        self.assertLess(busy_seconds, max(OTHER_USER_SECONDS, 20 * idle_seconds))

        # Each reply is the whole document.
        status, _, body = read_large_reply(sockets[0], heads[0])
        self.assertEqual(status, 200)
        self.assertTrue(gzip.decompress(body) == stored)
        for tls in sockets:
            tls.close()
        deadline = time.monotonic() + 60
        while temporary_bytes(pid, temp_dir) > 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(temporary_bytes(pid, temp_dir), 0)


if __name__ == "__main__":
    stored_documents.main()
