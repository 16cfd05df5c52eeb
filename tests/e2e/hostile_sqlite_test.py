"""Stored ".qbdb" documents that carry a program in their schema (a view over
an endless recursive query in place of a table, triggers that spin or grow
the file, CHECK constraints, index expressions and defaults that allocate
hundreds of MiB or spin on every write, a collation) or choose what they
cost (indexes the format does not make, planner statistics, thousands of
tables), made with Python's
sqlite3 module from a document of qb_make_document, uploaded and asked for
through the note routes: each request is answered 404 in bounded time and
memory, the stored file is left as it was, and a second client on another
document is served meanwhile."""

import os
import sqlite3
import threading
import time

import qb_e2e
import stored_documents
from qb_e2e import Client
from stored_documents import StoredDocumentsTest

ENDLESS = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c)"

# Columns of the notes table, as a view over the endless query gives them.
NOTES_VIEW = (
    "CREATE VIEW notes AS " + ENDLESS + " SELECT 'N' || i AS note_id, 't' AS note_title, "
    "'' AS note_text, '' AS note_clone_id, 0 AS date_created, 0 AS date_modified, "
    "-2 AS icon_type, '' AS icon_info, 0 AS is_finished, 0 AS is_readonly, 0 AS is_template, "
    "'' AS syntax_highlight, 0 AS use_custom_txt_color, 0 AS use_custom_bkg_color, "
    "0 AS use_custom_font, '' AS custom_txt_color, '' AS custom_bkg_color, '' AS custom_font, "
    "0 AS use_custom_note_bkg_color, '' AS custom_note_bkg_color, 'h' AS hash, "
    "'h' AS hash_html FROM c")

CASES = [
    ("view over notes", ["ALTER TABLE notes RENAME TO notes_kept", NOTES_VIEW]),
    ("view named tags", ["DROP TABLE tags",
                         "CREATE VIEW tags AS " + ENDLESS
                         + " SELECT i AS tag_id, 'x' || i AS tag_name FROM c"]),
    ("trigger spinning on update", [
        "CREATE TRIGGER spin AFTER UPDATE ON notes BEGIN SELECT count(*) FROM ("
        + ENDLESS + " SELECT i FROM c); END"]),
    ("trigger growing the file", [
        "CREATE TRIGGER grow AFTER UPDATE ON notes BEGIN INSERT INTO formatting (note_id, "
        "fmt_font) SELECT new.note_id, zeroblob(100000) FROM (" + ENDLESS
        + " SELECT i FROM c); END"]),
]


def rewrite_notes(sql_expression):
    """Statements that rewrite the stored definition of notes (writable_schema)
    with `sql_expression` over its text `sql`: what a crafted upload holds."""
    return ["PRAGMA writable_schema=ON",
            "UPDATE sqlite_master SET sql = " + sql_expression + " WHERE name = 'notes'"]


def with_notes_check(check):
    return rewrite_notes("substr(sql, 1, length(sql) - 1) || ', CHECK (" + check.replace("'", "''")
                         + "))'")


def rewritten_index(create, name, sql):
    """An index made on a cheap definition, then given `sql` as its stored
    definition: SQLite would evaluate the hostile one for every row while
    making it."""
    return [create, "PRAGMA writable_schema=ON",
            "UPDATE sqlite_master SET sql = '" + sql.replace("'", "''") + "' WHERE name = '"
            + name + "'"]


# Stored expressions that ran inside the format's own statements: each write
# of a note allocated hundreds of MiB or spun for seconds.
HUGE = "length(hex(zeroblob(100000000 + 0*length(note_text)))) > 0"
CASES += [
    ("CHECK asking for 300 MB on every write", with_notes_check(HUGE)),
    ("CPU-heavy CHECK", with_notes_check(
        "length(replace(replace(printf('%.*c', 20000000, 'x'), 'x', 'yy'), 'y', 'zz')) > 0")),
    ("index on a 300 MB expression", rewritten_index(
        "CREATE INDEX hostile ON notes (length(note_text))", "hostile",
        "CREATE INDEX hostile ON notes (length(hex(zeroblob(100000000 + 0*length(note_text)))))")),
    ("partial index", rewritten_index(
        "CREATE INDEX part ON notes (note_title) WHERE length(note_text) >= 0", "part",
        "CREATE INDEX part ON notes (note_title) WHERE " + HUGE)),
    ("computed default", rewrite_notes(
        "replace(sql, '[note_text] TEXT  NULL', "
        "'[note_text] TEXT DEFAULT (hex(zeroblob(100000000)))')")),
    ("collation", rewrite_notes(
        "replace(sql, '[note_title] TEXT  NOT NULL', '[note_title] TEXT COLLATE NOCASE NOT NULL')")),
]

# Schemas and headers that chose what every write or read of the document
# costs: indexes the format does not make (each write keeps them all), the
# planner's statistics (a scan of a whole table for one note's rows), a
# schema of thousands of objects (held in memory while the document is
# open).
CASES += [
    ("200 indexes on the notes' text",
     ["CREATE INDEX i%d ON notes (note_text)" % i for i in range(200)]),
    ("crafted planner statistics", [
        "ANALYZE", "DELETE FROM sqlite_stat1",
        "INSERT INTO sqlite_stat1 VALUES ('formatting', NULL, '1'), "
        "('formatting', 'IDX_FORMATTING', '1000000 1000000')"]),
    ("sample statistics", [
        "CREATE TABLE s4 (tbl, idx, neq, nlt, ndlt, sample)", "PRAGMA writable_schema=ON",
        "UPDATE sqlite_master SET name='sqlite_stat4', tbl_name='sqlite_stat4', "
        "sql='CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)' WHERE name='s4'"]),
    # More than the 1024 objects the load takes, and fewer than the unit
    # test's 50,000: every request parses the schema before it is refused.
    ("2,000 tables", [
        "CREATE TABLE base (a, b, c)", "PRAGMA writable_schema=ON",
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c WHERE i < 1999) "
        "INSERT INTO sqlite_master SELECT 'table', 't' || i, 't' || i, (SELECT rootpage FROM "
        "sqlite_master WHERE name='base'), 'CREATE TABLE t' || i || ' (a, b, c)' FROM c"]),
]

# What one hostile document may add to the server's peak memory while it is
# refused (the load stops at the schema; the bound is for a sanitizer build).
PEAK_GROWTH = 64 << 20

# Generous: a hostile request must end, not be fast on a loaded machine.
BOUND_SECONDS = 45


class HostileSqliteTest(StoredDocumentsTest):
    # A sanitizer build keeps what the server frees in a quarantine (256 MiB
    # by default), which the peak would count: the more the other client
    # reads while a hostile request runs (on a loaded machine, the longer it
    # runs), the more. Kept small, the peak counts what is held.
    ENV = {"ASAN_OPTIONS": ":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=8"]))}
    def crafted(self, statements):
        data = self.make_file(".qbdb", 12)
        path = os.path.join(self.home.root, "crafted%d.qbdb" % self.made)
        with open(path, "wb") as f:
            f.write(data)
        with sqlite3.connect(path) as db:
            ids = [row[0] for row in db.execute("SELECT note_id FROM notes ORDER BY note_id")]
            before = db.execute("SELECT group_concat(sql, ';') FROM sqlite_master").fetchone()
            for sql in statements:
                db.execute(sql)
        db.close()
        # The rewrite took: the stored schema is the crafted one.
        with sqlite3.connect(path) as db:
            after = db.execute("SELECT group_concat(sql, ';') FROM sqlite_master").fetchone()
        db.close()
        self.assertNotEqual(before, after)
        with open(path, "rb") as f:
            return f.read(), ids[0]

    def test_programs_in_a_stored_schema_are_refused_in_bounded_time(self):
        good = self.store(".qbdb", self.make_file(".qbdb", 20))
        c = self.client()
        tree = c.post("/document/tree", {"id": good, "password": ""})
        self.assertEqual(tree.status, 200)
        good_note = tree.json()["notes"][0]["id"]

        for label, statements in CASES:
            with self.subTest(label):
                data, note = self.crafted(statements)
                doc_id = self.store(".qbdb", data)
                sel = {"id": doc_id, "password": ""}

                # The other client reads another document all along: from
                # before the first crafted request (it has had an answer)
                # until after the last.
                stop = threading.Event()
                answered = threading.Event()
                served = []
                failures = []

                def other_client():
                    with Client(self.port, session=self.session) as own:
                        while not stop.is_set():
                            start = time.monotonic()
                            reply = own.post("/document/note",
                                             {"id": good, "password": "", "note": good_note})
                            took = time.monotonic() - start
                            (served if reply.status == 200 else failures).append(took)
                            answered.set()

                thread = threading.Thread(target=other_client)
                peak_before = qb_e2e.peak_rss(self.server.proc.pid)
                thread.start()
                try:
                    self.assertTrue(answered.wait(BOUND_SECONDS), "the other client had no answer")
                    requests = [
                        ("/document/tree", sel),
                        ("/document/note/rename", dict(sel, note=note, title="renamed")),
                        ("/document/note/write",
                         dict(sel, note=note, data="<html><body>written</body></html>")),
                        ("/document/note", dict(sel, note=note)),
                    ]
                    for path, body in requests:
                        start = time.monotonic()
                        reply = c.post(path, body)
                        self.assertEqual(reply.status, 404, (path, self.server.log()[-2000:]))
                        self.assertLess(time.monotonic() - start, BOUND_SECONDS, path)
                finally:
                    stop.set()
                    thread.join()
                growth = qb_e2e.peak_rss(self.server.proc.pid) - peak_before
                self.assertLess(growth, PEAK_GROWTH, "peak grew by %d bytes" % growth)
                self.assertEqual(failures, [])
                self.assertGreater(len(served), 0)
                self.assertLess(max(served), BOUND_SECONDS)

                # The stored file is as uploaded: nothing ran, nothing grew.
                download = c.post("/document/download", {"id": doc_id})
                self.assertEqual(download.status, 200)
                self.assertEqual(download.body, data)

        self.assertEqual(c.post("/ping").status, 200)


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
