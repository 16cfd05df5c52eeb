"""One user keeps many requests outstanding, end to end: OUTSTANDING
"/document/tree" requests at once, each on a connection of its own, over
COPIES copies of a NOTES-note ".qbd". Another user's login and note read
must not wait behind them: the server takes the users' requests in turn and
holds the first user's past its share. None of the first user's
connections may be closed for it: every request is answered 200 and every
connection stays open.

Had the other user's login to wait behind the crowd, the workers would
run nearly every request of the crowd first. Taken in turn, the login runs
once the crowd's requests in work (its cap) and a few preferred turns are
done, and the server's log (whose lines a worker publishes when its request
ends) shows few of the crowd's requests between the login's head and the
login. How many of the crowd's end before the login's head is read is the
machine's speed, and is not counted. The speeds live in
bench/attack_connections_bench.sh; this test asks only that order."""

import json
import re
import selectors
import ssl
import threading
import time

import attacks_test
import stored_documents
from server_load_test import tls_socket

OUTSTANDING = 300
COPIES = 15
NOTES = 2000
# The crowd's requests that may end between the other user's login head and
# the login's end: those in work when it came (the user's cap, 4 at most),
# those taken before its turn (3 preferred takes at most), and a few that
# start and end beside it: far below the OUTSTANDING - 15 that end first when
# it waits behind the crowd.
CROWD_FIRST = 10


class Reply:
    """One reply read as it arrives on a non-blocking TLS socket."""

    def __init__(self):
        self.head = bytearray()
        self.left = None  # body bytes still to come, once the head is whole

    def feed(self, data):
        """The reply's status once it is whole, else None."""
        if self.left is None:
            self.head += data
            if b"\r\n\r\n" not in self.head:
                return None
            self.head, _, data = self.head.partition(b"\r\n\r\n")
            self.left = 0
            for line in self.head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b": ")
                if name.lower() == b"content-length":
                    self.left = int(value)
        self.left -= len(data)
        return int(self.head.split(b" ")[1]) if self.left <= 0 else None


class Crowd:
    """|requests| (head and body) sent at once, one connection each, and a
    thread that reads their replies from whichever connection has bytes
    (held requests are answered in their own order, and a reader that waited
    on one connection would leave the others' replies unread)."""

    def __init__(self, port, requests):
        self.statuses = []  # of the replies; None: the connection ended first
        self.sockets = [tls_socket(port, timeout=300) for _ in requests]
        for tls, request in zip(self.sockets, requests):
            tls.sendall(request)
            tls.setblocking(False)
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        selector = selectors.DefaultSelector()
        for tls in self.sockets:
            selector.register(tls, selectors.EVENT_READ, Reply())
        deadline = time.monotonic() + 600
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(1):
                status = None
                try:
                    while status is None:  # until the TLS layer holds nothing more
                        data = key.fileobj.recv(1 << 20)
                        if not data:
                            break
                        status = key.data.feed(data)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                except (ConnectionError, ssl.SSLError, OSError):
                    pass
                selector.unregister(key.fileobj)
                self.statuses.append(status)

    def finish(self):
        """The statuses of the replies, and how many connections the server
        closed after its reply: each connection is asked for a "/ping" and
        counts as open when it is answered (a connection the server closed
        gives no answer, however late the close came)."""
        self.thread.join()
        closed = 0
        for tls in self.sockets:
            tls.setblocking(True)
            tls.settimeout(300)
            try:
                tls.sendall(b"POST /ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                data = bytearray()
                while b"\r\n" not in data:
                    piece = tls.recv(65536)
                    if not piece:
                        break
                    data += piece
                closed += 0 if data.startswith(b"HTTP/1.1 ") else 1
            except (ConnectionError, ssl.SSLError, OSError):
                closed += 1
            tls.close()
        return self.statuses, closed


class OutstandingRequestsTest(attacks_test.AttackTest):
    CONFIG = {"Logging": {"LogScreenLevel": 5}}

    def test_one_users_outstanding_requests_do_not_hold_others(self):
        made = self.make_file(".qbd", NOTES)
        docs = [self.store(".qbd", made) for _ in range(COPIES)]
        requests = []
        for i in range(OUTSTANDING):
            body = json.dumps({"id": docs[i % COPIES], "password": ""}).encode()
            requests.append(b"POST /document/tree HTTP/1.1\r\nAuth: session=%s\r\n"
                            b"Content-Length: %d\r\n\r\n%s"
                            % (self.session.encode(), len(body), body))
        heads = r"got full HTTP header"
        log = self.server.log()
        mark, before = len(log), len(re.findall(heads, log))
        crowd = Crowd(self.port, requests)
        try:
            # The server has read every request of the crowd.
            self.assertGreaterEqual(len(self.wait_log_count(heads, before + OUTSTANDING)),
                                    before + OUTSTANDING)
            self.assert_victim_answered(timeout=120)
        finally:
            statuses, closed = crowd.finish()
        log = self.server.log()
        lines = log[mark:].splitlines()
        login = [i for i, line in enumerate(lines) if line.endswith(" POST /login")]
        self.assertTrue(login)
        # Its worker's lines name its socket; its loop's line of its head
        # comes before them.
        received = [re.search(r"-- Received \d+ bytes on socket:(\d+)-", line)
                    for line in lines[:login[0]]]
        socket_id = [m.group(1) for m in received if m][-1]
        head_lines = [i for i, line in enumerate(lines[:login[0]])
                 if re.search(r"got full HTTP header \(\d+\), socket: %s$" % socket_id, line)]
        self.assertTrue(head_lines, log[-3000:])
        first = sum(1 for line in lines[head_lines[-1]:login[0]]
                    if line.endswith(" POST /document/tree (admin)"))
        self.assertLessEqual(first, CROWD_FIRST, "the other user's login waited behind the crowd")
        self.assertEqual(statuses, [200] * OUTSTANDING, log[-3000:])
        self.assertEqual(closed, 0)
        self.assertNotIn("Failed to create a job", log)
        self.assertNotIn("for a worker, answering 503", log)


if __name__ == "__main__":
    stored_documents.main()
