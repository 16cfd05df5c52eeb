"""The tree and note routes end to end: documents of all five formats made by
the document library (qb_make_document), uploaded, read and changed through
the routes over TLS, and checked after a download has closed the server's
open copy, so that what the routes answer comes from the stored file; many
clients writing one document at once; hostile stored files."""

import os
import sqlite3
import threading

import stored_documents
from qb_e2e import Client
from stored_documents import StoredDocumentsTest

FORMATS = [(".qbd", ""), (".qbe", "enc pass"), (".qbz", ""), (".qbdb", ""), (".qbde", "db pass")]


class NoteRoutesTest(StoredDocumentsTest):
    def tree(self, c, doc_id, password):
        reply = c.post("/document/tree", {"id": doc_id, "password": password})
        self.assertEqual(reply.status, 200, self.server.log()[-3000:])
        return reply.json()

    def close_open_copy(self, c, doc_id):
        self.assertEqual(c.post("/document/download", {"id": doc_id}).status, 200)

    def test_a_client_round_on_every_format(self):
        for extension, password in FORMATS:
            with self.subTest(extension):
                c = self.client()
                doc_id = self.store(extension, self.make_file(extension, 30, password))
                sel = {"id": doc_id, "password": password}
                reply = c.post("/document/tree", sel, headers={"Accept-Encoding": "gzip"})
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.headers.get("Content-Encoding"), "gzip")
                tree = reply.json()
                self.assertEqual(tree["title"], "Generated")
                by_title = {n["title"]: n for n in tree["notes"]}
                self.assertEqual(len(by_title), 30)
                self.assertEqual([a["name"] for a in by_title["Note 1"]["attachments"]],
                                 ["file.txt"])
                self.assertEqual(by_title["Note 10"]["pid"], by_title["Note 0"]["id"])

                note3 = by_title["Note 3"]["id"]
                reply = c.post("/document/note", dict(sel, note=note3))
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.headers.get("Content-Type"), "text/html")
                html = reply.body.decode("utf-8")
                self.assertIn("Text of note 3.", html)
                data = html.replace("Text of note 3.", "Written by the client.")
                self.assertEqual(c.post("/document/note/write",
                                        dict(sel, note=note3, data=data)).status, 200)
                self.assertEqual(c.post("/document/note/rename",
                                        dict(sel, note=note3, title="Renamed")).status, 200)
                note12 = by_title["Note 12"]["id"]
                self.assertEqual(c.post("/document/note/move",
                                        dict(sel, note=note12, pid="", pos=0)).status, 200)
                note25 = by_title["Note 25"]["id"]
                self.assertEqual(c.post("/document/note/delete", dict(sel, note=note25)).status,
                                 200)
                branch = c.post("/document/branch", dict(sel, note=by_title["Note 5"]["id"]))
                self.assertEqual(branch.status, 200)

                # From the stored file again.
                self.close_open_copy(c, doc_id)
                tree = self.tree(c, doc_id, password)
                by_id = {n["id"]: n for n in tree["notes"]}
                self.assertEqual(by_id[note3]["title"], "Renamed")
                self.assertEqual((by_id[note12]["pid"], by_id[note12]["pos"]), ("", 0))
                self.assertNotIn(note25, by_id)
                self.assertEqual(len(by_id), 29)
                reply = c.post("/document/note", dict(sel, note=note3))
                self.assertIn("Written by the client.", reply.body.decode("utf-8"))
                title = c.post("/document/note/title", dict(sel, note=note3))
                self.assertEqual(title.json(), {"title": "Renamed"})

    def test_ten_clients_write_different_notes_at_once(self):
        for extension in (".qbd", ".qbdb"):
            with self.subTest(extension):
                doc_id = self.store(extension, self.make_file(extension, 40))
                c = self.client()
                tree = self.tree(c, doc_id, "")
                notes = {n["title"]: n["id"] for n in tree["notes"]}
                targets = [notes["Note %d" % (i * 3)] for i in range(10)]
                html = {}
                for i, note in enumerate(targets):
                    reply = c.post("/document/note", {"id": doc_id, "password": "", "note": note})
                    html[note] = reply.body.decode("utf-8")
                start = threading.Barrier(10)
                failures = []

                def writer(i):
                    note = targets[i]
                    with Client(self.port, session=self.session) as own:
                        start.wait()
                        for k in range(5):
                            data = html[note].replace("Text of note %d." % (i * 3),
                                                      "client %d write %d." % (i, k))
                            reply = own.post("/document/note/write",
                                             {"id": doc_id, "password": "", "note": note,
                                              "data": data})
                            if reply.status != 200:
                                failures.append((i, k, reply.status))

                threads = [threading.Thread(target=writer, args=(i,)) for i in range(10)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(failures, [])
                self.close_open_copy(c, doc_id)
                for i, note in enumerate(targets):
                    reply = c.post("/document/note", {"id": doc_id, "password": "", "note": note})
                    self.assertEqual(reply.status, 200)
                    self.assertIn("client %d write 4." % i, reply.body.decode("utf-8"))

    def made_path(self, extension, notes, password=""):
        data = self.make_file(extension, notes, password)
        path = os.path.join(self.home.root, "hostile%d%s" % (self.made, extension))
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def test_hostile_stored_files_answer_an_error_and_leave_the_server_serving(self):
        good = self.store(".qbd", self.make_file(".qbd", 5))
        c = self.client()

        # A parent loop, written with the sqlite3 module: Note 0 under its own
        # child Note 10, and Note 1 under itself.
        loop_path, _ = self.made_path(".qbdb", 20)
        with sqlite3.connect(loop_path) as db:
            ids = dict(db.execute("SELECT note_title, note_id FROM notes"))
            db.execute("UPDATE notes_tree SET note_pid=? WHERE note_id=?",
                       (ids["Note 10"], ids["Note 0"]))
            db.execute("UPDATE notes_tree SET note_pid=note_id WHERE note_id=?", (ids["Note 1"],))
        with open(loop_path, "rb") as f:
            loop = f.read()
        # An ID twice: Note 3 of a ".qbd" file takes Note 2's ID. The HTML
        # reader gives the second holder a new ID, so this one loads whole.
        qbd = self.make_file(".qbd", 5)
        by_title = {n["title"]: n["id"] for n in self.tree(c, self.store(".qbd", qbd), "")["notes"]}
        twice = qbd.replace(by_title["Note 3"].encode(), by_title["Note 2"].encode())
        self.assertNotEqual(twice, qbd)

        qbz = self.make_file(".qbz", 5)
        qbdb = self.make_file(".qbdb", 5)
        qbe = self.make_file(".qbe", 5, "right")
        cases = [
            ("parent loop", ".qbdb", loop, "", 404),
            ("ID twice", ".qbd", twice, "", 200),
            ("truncated", ".qbz", qbz[: len(qbz) // 2], "", 404),
            ("truncated", ".qbe", qbe[: len(qbe) - 1], "right", 404),
            ("truncated", ".qbdb", qbdb[: len(qbdb) // 2], "", 404),
            ("not a database", ".qbdb", b"SQLite format 3\x00" + os.urandom(4000), "", 404),
            ("wrong password", ".qbde", self.make_file(".qbde", 5, "right"), "wrong", 403),
            ("wrong password", ".qbe", qbe, "wrong", 403),
        ]
        for label, extension, data, password, status in cases:
            with self.subTest(label, extension=extension):
                doc_id = self.store(extension, data)
                sel = {"id": doc_id, "password": password}
                reply = c.post("/document/tree", sel)
                self.assertEqual(reply.status, status)
                if status == 200:
                    notes = reply.json()["notes"]
                    self.assertEqual(len({n["id"] for n in notes}), 5)
                    self.assertIn(by_title["Note 2"], {n["id"] for n in notes})
                else:
                    self.assertEqual(c.post("/document/note", dict(sel, note="x")).status, status)
                    create = dict(sel, pid="", pos=0, data="<html></html>")
                    self.assertEqual(c.post("/document/branch/create", create).status, 400)
                self.assertEqual(c.post("/ping").status, 200)
                self.assertEqual(self.tree(c, good, "")["title"], "Generated")

        # Deep nesting in a stored file ends with a sound answer, not a crash.
        deep = self.store(".qbd", b"<HTML>" + b"<DL>" * 100000)
        self.assertIn(c.post("/document/tree", {"id": deep, "password": ""}).status, (200, 404))
        self.assertEqual(self.tree(c, good, "")["title"], "Generated")


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
