"""A document that is busy holds one worker, not every one: requests for it
wait parked while other users are served, and a document the server cannot
hold for want of memory is answered 503, not as a damaged one."""

import threading
import time

import qb_e2e
import stored_documents
from many_users_test import open_store_files
from qb_e2e import Client

# Notes of the slow document: its first load takes seconds (more under the
# sanitizers), far longer than a login and a small note read.
SLOW_NOTES = 20000
WAITING = 20
WORKERS = 15  # the server's workers


class BusyDocumentTest(stored_documents.StoredDocumentsTest):
    CONFIG = {"Logging": {"LogScreenLevel": 5}}  # names the requests that wait

    def test_requests_for_a_loading_document_leave_others_served(self):
        slow = self.store(".qbd", self.make_file(".qbd", SLOW_NOTES))
        small = self.store(".qbd", self.make_file(".qbd", 20))
        c = self.client()
        self.assertEqual(c.post("/user/create", {
            "user": "other", "hash": qb_e2e.password_hash("other", "other pw")}).status, 200)
        note = c.post("/document/tree", {"id": small, "password": ""}).json()["notes"][0]["id"]
        c.close()

        replies = []
        first_reply = []
        lock = threading.Lock()

        def read_slow():
            with Client(self.port, session=self.session) as own:
                status = own.post("/document/properties", {"id": slow, "password": ""}).status
            with lock:
                replies.append(status)
                if not first_reply:
                    first_reply.append(time.monotonic())

        crowd = [threading.Thread(target=read_slow) for _ in range(WAITING)]
        for t in crowd:
            t.start()
        # As many of them as there are workers have reached their handlers
        # (one loads, the others find the document loading) before the other
        # user comes.
        deadline = time.monotonic() + 60
        while self.server.log().count("POST /document/properties (admin)") < WORKERS:
            self.assertLess(time.monotonic(), deadline, "the requests never reached the server")
            time.sleep(0.02)

        with Client(self.port) as other:
            login = other.login("other", "other pw")
            self.assertEqual(login.status, 200)
            read = other.post("/document/note", {"id": small, "password": "", "note": note},
                              session=login.session)
            self.assertEqual(read.status, 200)
        other_done = time.monotonic()

        for t in crowd:
            t.join(timeout=300)
        self.assertEqual(replies, [200] * WAITING, self.server.log()[-3000:])
        # Before any request on the slow document was answered, that is,
        # while its load still held its one worker.
        self.assertLess(other_done, first_reply[0])


    def test_an_upload_behind_a_loading_document_is_stored_once_it_is_free(self):
        # The upload's body is whole before its handler runs; it waits parked
        # for the load and then replaces the document with its own bytes.
        slow = self.store(".qbd", self.make_file(".qbd", SLOW_NOTES))
        replacement = self.make_file(".qbd", 3)
        reads = []
        c = self.client()
        self.assertEqual(c.post("/ping").status, 200)  # connected before the load begins
        pid = self.server.proc.pid
        files_before = set(open_store_files(pid))

        def read_slow():
            with Client(self.port, session=self.session) as own:
                reads.append(own.post("/document/properties", {"id": slow, "password": ""}).status)

        reader = threading.Thread(target=read_slow)
        reader.start()
        # The load is under way once the server has opened the stored file
        # (the request's log line comes only when its worker is done with it,
        # after the load). It takes seconds; the upload comes at once.
        deadline = time.monotonic() + 300
        while not set(open_store_files(pid)) - files_before:
            self.assertFalse(reads, "the read ended before its file was seen open")
            self.assertLess(time.monotonic(), deadline, "the load did not begin")
            time.sleep(0.01)
        self.assertEqual(c.request("PUT", "/document/upload/%d" % slow, replacement).status, 201)
        reader.join(timeout=300)
        self.assertEqual(reads, [200])
        # The upload waited for the load (the log is written a little after
        # the replies).
        busy = "Document DbID=%d is busy" % slow
        self.assertIn(busy, self.server.wait_log(busy))
        self.assertEqual(c.post("/document/download", {"id": slow}).body, replacement)


class MemoryBoundTest(stored_documents.StoredDocumentsTest):
    CONFIG = {"Service": {"MaxOpenDocumentBytes": "4096"}}

    def test_a_document_past_the_memory_bound_is_answered_503(self):
        doc = self.store(".qbd", self.make_file(".qbd", 50))
        c = self.client()
        for _ in range(2):  # nothing stays open: the second is refused alike
            self.assertEqual(c.post("/document/tree", {"id": doc, "password": ""}).status, 503)
        refused = "Document DbID=%d cannot be opened now" % doc
        self.assertIn(refused, self.server.wait_log(refused))


if __name__ == "__main__":
    stored_documents.main()
