"""Costly note reads run on the workers, end to end. A note of one letter
and 100,000 empty anchors takes long to write, though its text is short: its
reads pass on from the loop that read them to the workers, where they run
under their user's share of them. The processor time of the server's
threads while the reads run tells which wrote the replies, whatever the
machine's speed: the workers ("qb-worker") spent most of it. When the loops
wrote such replies themselves, holding every other connection of their loop
meanwhile, the workers spent next to nothing."""

import os
import threading

import stored_documents
from stored_documents import StoredDocumentsTest

ANCHORS = 100000
CONNECTIONS = 4
READS_EACH = 3
TICKS = os.sysconf("SC_CLK_TCK")


def thread_seconds(pid):
    """Processor seconds the process's threads have spent: (the workers',
    all the others')."""
    workers = others = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "stat") as f:
                stat = f.read()
        except OSError:
            continue  # the thread ended
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])  # user and system time
        if name == "qb-worker":
            workers += ticks
        else:
            others += ticks
    return workers / TICKS, others / TICKS


class LoopReadsTest(StoredDocumentsTest):
    def test_a_note_of_many_anchors_is_written_by_the_workers(self):
        # A document for each connection, as a user reads its own: the reads
        # never wait for one another's document (a read that waits runs on a
        # worker once its turn comes).
        data = self.make_anchors_file(ANCHORS)
        bodies = []
        for _ in range(CONNECTIONS):
            doc_id = self.store(".qbd", data)
            tree = self.client().post("/document/tree", {"id": doc_id, "password": ""})
            self.assertEqual(tree.status, 200)
            bodies.append({"id": doc_id, "password": "", "note": tree.json()["notes"][0]["id"]})
        clients = [self.client() for _ in range(CONNECTIONS)]
        # The documents are open (loaded by workers) and each connection is
        # past its handshake before the time is taken.
        for c, body in zip(clients, bodies):
            self.assertEqual(c.post("/document/note/title", body).status, 200)

        failures = []

        def read(c, body):
            for _ in range(READS_EACH):
                reply = c.post("/document/note", body)
                if reply.status != 200 or b'name="a%d"' % (ANCHORS - 1) not in reply.body:
                    failures.append(reply.status)

        pid = self.server.proc.pid
        workers_before, others_before = thread_seconds(pid)
        threads = [threading.Thread(target=read, args=(c, body))
                   for c, body in zip(clients, bodies)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        workers_after, others_after = thread_seconds(pid)
        self.assertEqual(failures, [])
        workers = workers_after - workers_before
        others = others_after - others_before
        self.assertGreater(workers, 2 * others,
                           "the workers spent %.2f s, the loops and other threads %.2f s"
                           % (workers, others))


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
