"""One user's loads never shut another user's document out. Under a bound
of 48 MiB on open documents, one user keeps four loads going over sixteen
documents of short formatted runs (some 5 MiB each once loaded), so that
the documents it leaves open and its loads in progress fill the bound.
Another user then opens four documents of its own, each larger than any of
the first user's (some 13 MiB): every one opens. Loads close idle
documents for their room whoever's loads are in progress, wait for those
loads where that is not enough, and are served before the loads that ask
after them; the other user's documents used to be answered 503 while the
first user's loads held half the bound.

Nothing here waits for a time: the first user's loads have filled the bound
once each of its documents was opened (counted), and the other user's
answers are what is checked."""

import threading

import qb_e2e
import stored_documents

BOUND = 48 << 20
LOADER_RUNS = 192 << 10
LOADER_DOCUMENTS = 16
LOADER_CONNECTIONS = 4
OWN_RUNS = 512 << 10
OWN_DOCUMENTS = 4


class LoadTurnsTest(stored_documents.StoredDocumentsTest):
    CONFIG = {"Service": {"MaxOpenDocumentBytes": str(BOUND)}}

    def user(self, name):
        """A logged-in client of the new user |name|."""
        admin = self.client()
        self.assertEqual(admin.post("/user/create", {
            "user": name, "hash": qb_e2e.password_hash(name, "pw")}).status, 200)
        c = self.client(session="")
        login = c.login(name, "pw")
        self.assertEqual(login.status, 200)
        c.session = login.session
        return c

    def test_another_users_documents_open_while_one_users_loads_fill_the_bound(self):
        loader_data = self.make_runs_file(".qbd", LOADER_RUNS)
        loader_docs = [self.store(".qbd", loader_data) for _ in range(LOADER_DOCUMENTS)]
        own_data = self.make_runs_file(".qbd", OWN_RUNS)
        own_docs = [self.store(".qbd", own_data) for _ in range(OWN_DOCUMENTS)]

        loaders = [self.user("loader")]
        for _ in range(LOADER_CONNECTIONS - 1):
            c = self.client(session=loaders[0].session)
            loaders.append(c)
        owner = self.user("owner")

        lock = threading.Lock()
        state = {"next": 0, "done": 0, "statuses": {}}
        filled = threading.Event()
        stop = threading.Event()

        def keep_loading(client):
            while not stop.is_set():
                with lock:
                    doc_id = loader_docs[state["next"] % LOADER_DOCUMENTS]
                    state["next"] += 1
                status = client.post("/document/tree", {"id": doc_id, "password": ""}).status
                with lock:
                    state["statuses"][status] = state["statuses"].get(status, 0) + 1
                    state["done"] += 1
                    if state["done"] >= LOADER_DOCUMENTS:
                        filled.set()

        threads = [threading.Thread(target=keep_loading, args=(c,)) for c in loaders]
        for t in threads:
            t.start()
        try:
            filled.wait()
            answers = []
            for doc_id in own_docs:
                reply = owner.post("/document/tree", {"id": doc_id, "password": ""})
                answers.append(reply.status)
                if reply.status == 200:
                    self.assertEqual(len(reply.json()["notes"]), 1)
        finally:
            stop.set()
            for t in threads:
                t.join()

        self.assertEqual(answers, [200] * OWN_DOCUMENTS,
                         "the other user's documents:\n" + self.server.log()[-3000:])
        self.assertLessEqual(set(state["statuses"]), {200, 503}, state["statuses"])
        self.assertIn(200, state["statuses"])


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
