"""The compare, attachment and document property routes end to end: a note
application's whole sync round on documents of all five formats (tree,
compare, the writes the operations ask for, compare again gives nothing),
deletions made by another client reported back, and hostile compare requests
refused while the server keeps serving."""

import base64
import re
import time

import stored_documents
from qb_e2e import login_session
from stored_documents import ADMIN_PASSWORD, StoredDocumentsTest

FORMATS = [(".qbd", ""), (".qbe", "enc pass"), (".qbz", ""), (".qbdb", ""), (".qbde", "db pass")]
CLIENT_TIME = 1700000000  # later than every time of the made documents


def id_hash(text, h):
    """The documents' summary hash: h * 53 + byte over the UTF-8 bytes."""
    for b in text.encode("utf-8"):
        h = (h * 53 + b) % (1 << 64)
    return h


def list_hash(pairs):
    h = 0
    for first, second in pairs:
        h = id_hash(second, id_hash(first, h))
    return h


def set_comment(html, key, value):
    """|html| with the note comment "<!--key=...-->" set to |value|."""
    changed, count = re.subn(r"<!--%s=[^-]*-->" % re.escape(key),
                             "<!--%s=%s-->" % (key, value), html)
    if count != 1:
        raise AssertionError("no single %s comment in:\n%s" % (key, html))
    return changed


class SyncRoutesTest(StoredDocumentsTest):
    def store_made(self, extension, notes, password=""):
        return self.store(extension, self.make_file(extension, notes, password))

    def ok(self, reply, what):
        self.assertEqual(reply.status, 200, "%s: %d\n%s" % (what, reply.status,
                                                            self.server.log()[-3000:]))
        return reply

    def compare(self, c, sel, copy):
        body = dict(sel, title=copy["title"], notes=copy["notes"],
                    props_modified=copy["props_modified"], read_only=copy["read_only"],
                    bookmarks_hash=list_hash(copy["bookmarks"]),
                    custom_props_hash=list_hash(copy["properties"]))
        return self.ok(c.post("/document/compare", body), "compare").json()["operations"]

    def test_sync_round_on_every_format(self):
        for extension, password in FORMATS:
            with self.subTest(extension):
                self.sync_round(extension, password)

    def sync_round(self, extension, password):
        c = self.client()
        doc_id = self.store_made(extension, 30, password)
        sel = {"id": doc_id, "password": password}

        # The client's copy: the server's outline and document values.
        tree = self.ok(c.post("/document/tree", sel), "tree").json()
        copy = {"title": tree["title"], "notes": tree["notes"], "props_modified": 0,
                "read_only": False, "bookmarks": [], "properties": []}
        self.assertEqual(self.compare(c, sel, copy), [], "identical copies")
        notes = {n["title"]: n for n in copy["notes"]}
        ids = {title: n["id"] for title, n in notes.items()}

        # Another client deletes a note and an attachment on the server.
        other = self.client(login_session(self.port, "admin", ADMIN_PASSWORD))
        self.ok(other.post("/document/note/delete", dict(sel, note=ids["Note 7"])), "delete")
        self.ok(other.post("/document/note/attachment/delete",
                           dict(sel, note=ids["Note 1"], pos=0)), "attachment delete")

        # This client changes its copy.
        n3 = notes["Note 3"]
        n3.update(hash="client hash of note 3", modified=CLIENT_TIME)
        n4 = notes["Note 4"]
        n4.update(title="Renamed on the client", modified=CLIENT_TIME)
        n29 = notes["Note 29"]  # the last child of Note 1, to the end of the top level
        n29.update(pid="", pos=10, modified=CLIENT_TIME)
        template = self.ok(c.post("/document/note/properties", dict(sel, note=ids["Note 0"])),
                           "properties").body.decode("utf-8")
        new_id = re.search(r'<A name="([^"]+)"></A>', template).group(1)
        self.assertNotIn(new_id, ids.values())
        # The last child of Note 0 (Notes 10 to 19 are its children).
        new_note = {"id": new_id, "pid": ids["Note 0"], "pos": 10, "cloneof": "",
                    "modified": CLIENT_TIME, "title": "Note 0", "hash": "client new note",
                    "attachments": []}
        copy["notes"].append(new_note)
        added = {"name": "added.txt", "size": 5, "hash": "hash-added", "code": "client-code-1"}
        notes["Note 5"]["attachments"].append(added)
        copy.update(title="Client title", props_modified=CLIENT_TIME,
                    bookmarks=[("mark", ids["Note 3"])], properties=[("key", "value")])

        ops = self.compare(c, sel, copy)
        got = sorted((o["op"], o["id"], o["local"]) for o in ops)
        expected = sorted([
            (9, "", False), (11, "", False), (10, "", False),
            (3, n3["id"], False),
            (8, n4["id"], False), (5, n4["id"], False),
            (8, n29["id"], False), (4, n29["id"], False),
            (1, new_id, False),
            (6, ids["Note 5"], False),
            (2, ids["Note 7"], True),
            (7, ids["Note 1"], True),
        ])
        self.assertEqual(got, expected, ops)
        self.assertEqual([o["op"] for o in ops[:3]], [9, 11, 10], "document values first")
        by_op = {(o["op"], o["id"]): o for o in ops}
        self.assertEqual(by_op[(1, new_id)]["pid"], ids["Note 0"])
        self.assertEqual(by_op[(6, ids["Note 5"])]["pid"], "client-code-1")
        self.assertEqual(by_op[(6, ids["Note 5"])]["title"], "Note 5 (added.txt)")
        self.assertEqual(by_op[(7, ids["Note 1"])]["pid"], "attachment-code-1")
        self.assertEqual(by_op[(9, "")]["title"], "", "the client's title wins")
        self.assertNotIn("moved (srv modified", self.server.log(),
                         "moves go to the debug log at level 5, not to standard output")

        # The client carries out what the operations ask for.
        html = self.ok(c.post("/document/note", dict(sel, note=n3["id"])), "note").body
        html = set_comment(html.decode("utf-8"), "property:hash_html", n3["hash"])
        html = set_comment(html, "property:date_modified", str(CLIENT_TIME))
        self.ok(c.post("/document/note/write", dict(sel, note=n3["id"], data=html)), "write")
        self.ok(c.post("/document/note/rename", dict(sel, note=n4["id"], title=n4["title"])),
                "rename")
        props = self.ok(c.post("/document/note/properties", dict(sel, note=n4["id"])),
                        "properties").body.decode("utf-8")
        props = set_comment(props, "property:date_modified", str(CLIENT_TIME))
        self.ok(c.post("/document/note/properties/write", dict(sel, note=n4["id"], data=props)),
                "properties write")
        self.ok(c.post("/document/note/move", dict(sel, note=n29["id"], pid="", pos=10,
                                                   modified=CLIENT_TIME)), "move")
        branch = set_comment(template, "property:hash_html", new_note["hash"])
        branch = set_comment(branch, "property:date_modified", str(CLIENT_TIME))
        self.ok(c.post("/document/branch/create", dict(sel, pid=new_note["pid"],
                                                       pos=new_note["pos"], data=branch)),
                "branch create")
        self.ok(c.post("/document/note/attachment/create",
                       dict(sel, note=ids["Note 5"], pos=0, title=added["name"],
                            created=CLIENT_TIME, size=added["size"], hash=added["hash"],
                            data=base64.urlsafe_b64encode(b"added").decode().rstrip("="),
                            code=added["code"])), "attachment create")
        self.ok(c.post("/document/title/write", dict(sel, title=copy["title"],
                                                     props_modified=CLIENT_TIME)), "title")
        self.ok(c.post("/document/bookmarks/write",
                       dict(sel, props_modified=CLIENT_TIME,
                            bookmarks=[{"name": t, "path": p} for t, p in copy["bookmarks"]])),
                "bookmarks")
        self.ok(c.post("/document/properties/write",
                       dict(sel, props_modified=CLIENT_TIME,
                            properties=[{"name": k, "value": v} for k, v in copy["properties"]])),
                "properties")
        # And takes over the server's deletions.
        copy["notes"] = [n for n in copy["notes"] if n["id"] != ids["Note 7"]]
        notes["Note 1"]["attachments"] = []

        self.assertEqual(self.compare(c, sel, copy), [], "nothing left after the round")
        # Also from the stored file: the download closes the open copy.
        self.ok(c.post("/document/download", {"id": doc_id}), "download")
        self.assertEqual(self.compare(c, sel, copy), [], "nothing left in the stored file")

        reply = self.ok(c.post("/document/note/attachment",
                               dict(sel, note=ids["Note 5"], pos=5, code="client-code-1")),
                        "attachment").json()
        self.assertEqual(base64.b64decode(reply["data"] + "=="), b"added")
        self.assertEqual(self.ok(c.post("/document/properties", sel), "read").json(),
                         {"properties": [{"name": "key", "value": "value"}],
                          "props_modified": CLIENT_TIME})

    def test_hundred_thousand_bookmarks_are_written_in_bounded_time(self):
        # Each bookmark used to be checked against every one before it: 100k
        # took half a minute of a release build.
        doc_id = self.store_made(".qbd", 3)
        c = self.client()
        sel = {"id": doc_id, "password": ""}
        marks = [{"name": "mark %d" % i, "path": "N%d" % (i % 7)} for i in range(100000)]
        marks.append({"name": "mark 5", "path": "dropped"})  # a title twice: the first stays
        started = time.monotonic()
        self.ok(c.post("/document/bookmarks/write",
                       dict(sel, props_modified=CLIENT_TIME, bookmarks=marks)), "bookmarks")
        self.assertLess(time.monotonic() - started, 60)
        self.ok(c.post("/document/download", {"id": doc_id}), "download")  # closes the copy
        started = time.monotonic()
        stored = self.ok(c.post("/document/bookmarks", sel), "read").json()["bookmarks"]
        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual(stored, marks[:-1])

    def test_hostile_compare_requests_are_refused(self):
        doc_id = self.store_made(".qbd", 12)
        c = self.client()
        sel = {"id": doc_id, "password": ""}
        good = {"id": "A" * 22, "pid": "", "pos": 0, "cloneof": ""}
        loop = [{"id": "L1", "pid": "L3", "cloneof": ""}, {"id": "L2", "pid": "L1", "cloneof": ""},
                {"id": "L3", "pid": "L2", "cloneof": ""}]
        deep = {"id": "D", "pid": "", "cloneof": "", "title": "[" * 10}
        for name, notes in [
            ("parent loop", [good] + loop),
            ("own parent", [{"id": "S", "pid": "S", "cloneof": ""}]),
            ("element no object", [good, "note"]),
            ("id missing", [{"pid": "", "cloneof": ""}]),
            ("pos a text", [dict(good, pos="0")]),
            ("attachment without hash", [dict(good, attachments=[{"name": "x"}])]),
            ("an ID twice", [good, good]),
        ]:
            with self.subTest(name):
                reply = c.post("/document/compare", dict(sel, title="t", notes=notes))
                self.assertEqual(reply.status, 400)
        # Brackets inside strings are text, and a long chain of parents is fine.
        chain = [{"id": "C%d" % i, "pid": "C%d" % (i - 1) if i else "", "cloneof": ""}
                 for i in range(2000)]
        ops = self.compare(c, sel, {"title": "Generated", "notes": [deep] + chain,
                                    "props_modified": 0, "read_only": False, "bookmarks": [],
                                    "properties": []})
        self.assertEqual(sorted((o["op"], o["id"]) for o in ops if not o["local"]),
                         [(1, "C0"), (1, "D")])
        self.assertEqual(c.post("/document/compare", dict(sel, title="t", notes=[],
                                                          password="x")).status, 403)
        self.assertEqual(self.client().post("/ping").status, 200, "still serving")


if __name__ == "__main__":
    stored_documents.main()
