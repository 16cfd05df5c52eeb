"""Stored documents and attachments that would cost the server data, memory or
time: attachments whose "size" understates their data, compressed files that
inflate far beyond their size, and notes nested tens of thousands of lists
deep. Each is checked end to end over TLS against the real server."""

import base64
import os
import sqlite3
import subprocess
import time
import zlib

import qb_e2e
import stored_documents
from stored_documents import StoredDocumentsTest

FORMATS = [(".qbd", ""), (".qbe", "enc pass"), (".qbz", ""), (".qbdb", ""), (".qbde", "db pass")]

# A deep list: so many nested lists that work growing with the square of the
# nesting took minutes (60,000 levels: 17 s in a release build), where linear
# work takes well under a second. The bound is on the server's CPU time, and
# against that of a flat list of as many items in the same run: a loaded
# machine stretches the wall clock (a ThreadSanitizer build at load 20-30
# took 21 s for work that takes it 11 s alone), and a sanitizer build
# stretches both lists alike. Linear work costs the deep list about twice
# the flat one's CPU in every build; work growing with the square of the
# nesting 30 times and more.
DEEP_LEVELS = 60000
DEEP_CPU_FACTOR = 6.0
# Below this the flat list's CPU time is counted as this (clock ticks).
MIN_CPU_SECONDS = 0.5

HEAD = (b"<!DOCTYPE Quillbox-File>\n<HTML>\n<HEAD>\n"
        b"<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n</HEAD>\n<BODY>\n"
        b"<!--property:UID=deepdeepdeepdeepdeepde-->\n<DL>\n"
        b"<DT><A name=\"deepnotedeepnotedeepno\"></A>Deep</DT>\n<DD>\n")
TAIL = b"x\n</DD>\n</DL>\n</BODY>\n</HTML>\n"


class HostileDocumentsTest(StoredDocumentsTest):
    def note_ids(self, c, doc_id, password):
        reply = c.post("/document/tree", {"id": doc_id, "password": password})
        self.assertEqual(reply.status, 200, self.server.log()[-3000:])
        return {n["title"]: n["id"] for n in reply.json()["notes"]}

    def test_attachment_bytes_survive_a_size_that_understates_them(self):
        data = os.urandom(1000)
        text = base64.b64encode(data).decode()
        for extension, password in FORMATS:
            with self.subTest(extension):
                c = self.client()
                doc_id = self.store(extension, self.make_file(extension, 5, password))
                sel = {"id": doc_id, "password": password}
                note = self.note_ids(c, doc_id, password)["Note 2"]
                for size in (1, 0, -1):
                    reply = c.post("/document/note/attachment/create",
                                   dict(sel, note=note, pos=0, title="claims %d" % size,
                                        created=1650000000, size=size, hash="h", data=text))
                    self.assertEqual(reply.status, 200)
                # Padding or line ends alone are no data: refused, nothing stored.
                for bad in ("====", "\r\n", "!!!!"):
                    reply = c.post("/document/note/attachment/create",
                                   dict(sel, note=note, pos=0, title="bad", created=1,
                                        size=0, hash="h", data=bad))
                    self.assertEqual(reply.status, 400, repr(bad))

                # The download closes the open copy: what follows comes from
                # the stored file.
                download = c.post("/document/download", {"id": doc_id})
                self.assertEqual(download.status, 200)
                for pos in range(3):
                    reply = c.post("/document/note/attachment", dict(sel, note=note, pos=pos))
                    self.assertEqual(reply.status, 200)
                    got = reply.json()
                    self.assertEqual(base64.b64decode(got["data"] + "=="), data, got["title"])
                    self.assertEqual(got["size"], 1000)
                self.assertEqual(c.post("/document/note/attachment",
                                        dict(sel, note=note, pos=3)).status, 400,
                                 "only the three good attachments were stored")
                self.check_downloaded(extension, download.body, data)

    def check_downloaded(self, extension, stored, data):
        """The attachment's bytes in the downloaded file itself, read with
        zlib and sqlite3 where the format is not encrypted."""
        if extension == ".qbz":
            stored = zlib.decompress(stored[29:])
        if extension in (".qbd", ".qbz"):
            # As the writer lays base64 out: CR LF after every 72 characters.
            text = base64.b64encode(data).rstrip(b"=")
            lines = b"\r\n".join(text[i:i + 72] for i in range(0, len(text), 72))
            self.assertEqual(stored.count(lines), 3)
        elif extension == ".qbdb":
            path = os.path.join(self.home.root, "downloaded.qbdb")
            with open(path, "wb") as f:
                f.write(stored)
            db = sqlite3.connect(path)
            try:
                rows = db.execute("SELECT att_data, att_size FROM attachments "
                                  "WHERE att_title LIKE 'claims %'").fetchall()
            finally:
                db.close()
            self.assertEqual([(bytes(d), n) for d, n in rows], [(data, 1000)] * 3)

    def server_cpu_seconds(self):
        """The CPU time (user and system) the server has used so far."""
        with open("/proc/%d/stat" % self.server.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def read_write_read(self, c, body):
        """Stores a document whose one note holds the list |body|, reads the
        note, writes it back as read, and reads it again from the stored
        file; the server's CPU seconds for the requests."""
        doc_id = self.store(".qbd", HEAD + body + TAIL)
        sel = {"id": doc_id, "password": ""}
        started = self.server_cpu_seconds()
        note = self.note_ids(c, doc_id, "")["Deep"]
        reply = c.post("/document/note", dict(sel, note=note))
        self.assertEqual(reply.status, 200)
        html = reply.body.decode("utf-8")
        self.assertEqual(html.count("<LI>"), DEEP_LEVELS)
        # The client writes the same list back, and the stored file is read
        # again.
        reply = c.post("/document/note/write", dict(sel, note=note, data=html))
        self.assertEqual(reply.status, 200)
        self.assertEqual(c.post("/document/download", {"id": doc_id}).status, 200)
        reply = c.post("/document/note", dict(sel, note=note))
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body.decode("utf-8"), html)
        return self.server_cpu_seconds() - started

    def test_a_list_nested_60000_deep_reads_and_writes_in_linear_time(self):
        c = self.client()
        flat = self.read_write_read(c, b"<UL>" + b"<LI>x" * DEEP_LEVELS + b"</UL>")
        deep = self.read_write_read(c, b"<UL><LI>" * DEEP_LEVELS)
        self.assertLess(deep, DEEP_CPU_FACTOR * max(flat, MIN_CPU_SECONDS),
                        "CPU seconds: deep list %.2f, flat list %.2f" % (deep, flat))


def make_bomb(test, extension, text_bytes, password=""):
    """The bytes of a .qbz or .qbe holding one note of |text_bytes| letters,
    which compress about a thousandfold."""
    path = os.path.join(test.home.root, "bomb%d%s" % (text_bytes, extension))
    subprocess.run([stored_documents._make_document, "--bomb", path, str(text_bytes), password],
                   check=True)
    with open(path, "rb") as f:
        return f.read()


class InflationBombTest(StoredDocumentsTest):
    """A server of its own, so that its peak memory starts low."""

    # 256 MiB of text in a file of about a quarter of a megabyte. Loaded whole
    # the server would peak at several gigabytes; at the default ratio of 64
    # it may inflate 16 MiB before it refuses the file.
    TEXT_BYTES = 256 << 20
    PEAK_GROWTH = 128 << 20
    SECONDS = 30.0

    def bomb(self, extension, password=""):
        return make_bomb(self, extension, self.TEXT_BYTES, password)

    def test_a_small_file_that_inflates_to_gigabytes_is_refused(self):
        c = self.client()
        good = self.store(".qbz", self.make_file(".qbz", 5))
        self.assertEqual(c.post("/document/tree", {"id": good, "password": ""}).status, 200)
        for extension, password in ((".qbz", ""), (".qbe", "bomb pass")):
            with self.subTest(extension):
                data = self.bomb(extension, password)
                self.assertLess(len(data), self.TEXT_BYTES // 64)
                doc_id = self.store(extension, data)
                before = qb_e2e.peak_rss(self.server.proc.pid)
                started = time.monotonic()
                reply = c.post("/document/tree", {"id": doc_id, "password": password})
                elapsed = time.monotonic() - started
                self.assertEqual(reply.status, 404)
                self.assertLess(elapsed, self.SECONDS)
                growth = qb_e2e.peak_rss(self.server.proc.pid) - before
                self.assertLess(growth, self.PEAK_GROWTH, "peak grew by %d bytes" % growth)
                self.assertIn("inflates to more than", self.server.wait_log("inflates to more"))
                # The server goes on serving, the good document too.
                self.assertEqual(c.post("/ping").status, 200)
                self.assertEqual(c.post("/document/tree", {"id": good, "password": ""}).status,
                                 200)


class PaddedBombTest(StoredDocumentsTest):
    """A server of its own, so that its peak memory starts low."""

    # 256 MiB of text in a stream of about a quarter of a megabyte, followed
    # by zero bytes that inflate never reads, up to a file whose size times
    # the ratio of 64 would cover the text. What the file may inflate to is
    # measured against the compressed bytes read: 64 times about 256 KiB,
    # plus 4 MiB, about 20 MiB of text.
    TEXT_BYTES = 256 << 20
    PEAK_GROWTH = 128 << 20
    SECONDS = 30.0

    def test_padding_after_the_stream_buys_no_output(self):
        c = self.client()
        data = make_bomb(self, ".qbz", self.TEXT_BYTES)
        padded = data + bytes(self.TEXT_BYTES // 64 + 4096 - len(data))
        self.assertGreater(len(padded) * 64, self.TEXT_BYTES)
        doc_id = self.store(".qbz", padded)
        before = qb_e2e.peak_rss(self.server.proc.pid)
        started = time.monotonic()
        reply = c.post("/document/tree", {"id": doc_id, "password": ""})
        elapsed = time.monotonic() - started
        self.assertEqual(reply.status, 404)
        self.assertLess(elapsed, self.SECONDS)
        growth = qb_e2e.peak_rss(self.server.proc.pid) - before
        self.assertLess(growth, self.PEAK_GROWTH, "peak grew by %d bytes" % growth)
        self.assertIn("compressed bytes", self.server.wait_log("compressed bytes"))
        self.assertEqual(c.post("/ping").status, 200)


class InflateRatioSettingTest(StoredDocumentsTest):
    """[Service] MaxInflateRatio reaches the loads of the server's documents:
    a file that inflates a thousandfold loads under a ratio of 4096 and is
    still refused past MaxRequestBytes."""

    CONFIG = {"Service": {"MaxInflateRatio": 4096, "MaxRequestBytes": 6 << 20}}

    def test_the_ratio_setting_and_the_request_limit_bound_the_load(self):
        c = self.client()
        for text_bytes, status in ((4 << 20, 200), (8 << 20, 404)):
            with self.subTest(text_bytes):
                doc_id = self.store(".qbz", make_bomb(self, ".qbz", text_bytes))
                reply = c.post("/document/tree", {"id": doc_id, "password": ""})
                self.assertEqual(reply.status, status)
                if status == 200:
                    note = reply.json()["notes"][0]["id"]
                    text = c.post("/document/note", {"id": doc_id, "password": "", "note": note})
                    self.assertIn("a" * text_bytes, text.body.decode("utf-8"))


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
