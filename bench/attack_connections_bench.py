"""The Python part of attack_connections_bench.sh: another user's login plus
a note read (a new TLS connection, "/login", "/document/note", close),
timed on an idle server and during each attack on the same server, and the
ratio of the medians. The replayed-login case also prints, every few
seconds, the logins made, the replayed user's live sessions and the
server's resident memory.

Arguments: the server program, qb_make_document, a work folder.
Environment: SAMPLES (timed logins a case, default 15), NOTES (notes of the
document read, 1000), SERVER_CORES and LOAD_CORES (taskset lists; empty: no
pinning), OUTSTANDING (the tree requests kept outstanding, 1500), COPIES
(15) and TREE_NOTES (20000): the copies they go to and their notes,
ATTACK_PROCESSES (the processes that send them, and those that replay
logins, 4), REPLAY_SECONDS (how long the logins are replayed, 60), ONLY (texts apart by
commas: only the cases whose name holds one run; empty, the default: all), SPACING (seconds
between samples, 0.5), ANCHORS (the empty anchors of the anchor notes,
400000), ANCHOR_COPIES (the documents and connections of the anchor reads,
5), ANCHOR_DOCUMENTS (the documents of the memory case, 20),
ANCHOR_BOUND_MIB (its MaxOpenDocumentBytes in MiB, 100) and ANCHOR_ROUNDS
(its rounds of opens, 2)."""

import hashlib
import http.client
import json
import multiprocessing
import os
import re
import resource
import selectors
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_api import ADMIN_HASH, Api, fail  # noqa: E402

SERVER, MAKE_DOCUMENT, WORK = sys.argv[1:4]
SAMPLES = int(os.environ.get("SAMPLES", "15"))
NOTES = int(os.environ.get("NOTES", "1000"))
SERVER_CORES = os.environ.get("SERVER_CORES", "")
OUTSTANDING = int(os.environ.get("OUTSTANDING", "1500"))
COPIES = int(os.environ.get("COPIES", "15"))
TREE_NOTES = int(os.environ.get("TREE_NOTES", "20000"))
ATTACK_PROCESSES = int(os.environ.get("ATTACK_PROCESSES", "4"))
ONLY = os.environ.get("ONLY", "")
SPACING = float(os.environ.get("SPACING", "0.5"))
REPLAY_SECONDS = float(os.environ.get("REPLAY_SECONDS", "60"))
ANCHORS = int(os.environ.get("ANCHORS", "400000"))
ANCHOR_COPIES = int(os.environ.get("ANCHOR_COPIES", "5"))
ANCHOR_DOCUMENTS = int(os.environ.get("ANCHOR_DOCUMENTS", "20"))
ANCHOR_BOUND_MIB = int(os.environ.get("ANCHOR_BOUND_MIB", "100"))
ANCHOR_ROUNDS = int(os.environ.get("ANCHOR_ROUNDS", "2"))
MIB = 1 << 20
VICTIM = "victim"
VICTIM_HASH = hashlib.sha256(b"victim:victim password").hexdigest()
GOAL = 3.0

CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


def tls_socket(port):
    return CONTEXT.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120))


class Server:
    """QbSyncServer on a home of its own in WORK, with a stored document, a
    second user, |files| as its file limit (None: as inherited) and
    |settings| (INI text) added to its configuration."""

    count = 0

    def __init__(self, files=None, settings=""):
        Server.count += 1
        self.home = os.path.join(WORK, "home%d" % Server.count)
        os.makedirs(os.path.join(self.home, ".quillbox"))
        with open(os.path.join(self.home, ".quillbox", "sync_server.ini"), "w") as f:
            f.write("[Security]\nDefaultAdminHash=%s\n%s" % (ADMIN_HASH, settings))
        env = dict(os.environ, QUILLBOXPRO_HOME=self.home)
        env.pop("NOTIFY_SOCKET", None)
        command = [SERVER, "--port", "0"]
        if SERVER_CORES:
            command = ["taskset", "-c", SERVER_CORES] + command

        def limit():
            if files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

        self.log_path = os.path.join(self.home, "console.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(command, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=limit)
        deadline = time.monotonic() + 120
        while True:
            with open(self.log_path, "rb") as f:
                match = re.search(rb"started on port: (\d+)", f.read())
            if match:
                self.port = int(match.group(1))
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                fail("the server did not start")
            time.sleep(0.05)
        api = Api(self.port)
        api.login()
        api.call("/user/create", {"user": VICTIM, "hash": VICTIM_HASH})
        self.session = api.session
        self.doc = api.store("doc.qbd", os.path.join(WORK, "doc.qbd"))
        tree = json.loads(api.call("/document/tree", {"id": self.doc, "password": ""}))
        self.note = tree["notes"][len(tree["notes"]) // 2]["id"]
        api.conn.close()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def victim_seconds(self):
        """Seconds of one login plus note read on a new connection."""
        start = time.monotonic()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=CONTEXT, timeout=120)
        nonce = os.urandom(32).hex()
        auth = hashlib.sha256(("%s:%s:%s" % (VICTIM, VICTIM_HASH, nonce)).encode()).hexdigest()
        conn.request("POST", "/login", json.dumps(
            {"user": VICTIM, "nonce": nonce, "auth": auth, "protocol": "2"}))
        reply = conn.getresponse()
        reply.read()
        session = (reply.getheader("Auth") or "")[len("session="):]
        if reply.status != 200 or not session:
            fail("the victim's login answered %d" % reply.status)
        conn.request("POST", "/document/note",
                     json.dumps({"id": self.doc, "password": "", "note": self.note}),
                     {"Auth": "session=" + session})
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            fail("the victim's note read answered %d" % reply.status)
        conn.close()
        return time.monotonic() - start

    def median_seconds(self):
        """The median of SAMPLES, SPACING seconds apart: an attack that
        works in rounds is sampled over several."""
        self.failed = 0
        self.victim_seconds()  # the first one warms up
        samples = []
        for _ in range(SAMPLES):
            time.sleep(SPACING)
            try:
                samples.append(self.victim_seconds())
            except (OSError, http.client.HTTPException):
                self.failed += 1
        if not samples:
            fail("every login plus note read failed")
        return statistics.median(samples)


class Trickle:
    """Connections that each send a head and the first bytes of its body,
    then one byte every two seconds."""

    def __init__(self, port, heads_and_starts):
        self.sockets = []
        for head, start in heads_and_starts:
            tls = tls_socket(port)
            tls.sendall(head)
            tls.sendall(start)
            self.sockets.append(tls)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(2.0):
            for tls in self.sockets:
                try:
                    tls.sendall(b" ")
                except OSError:
                    pass

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for tls in self.sockets:
            tls.close()


class Flood:
    """|count| connections from the address 127.0.0.2 that each send the
    byte 0x16 and nothing more; one that the server closes is opened again
    at once. (The other user comes from 127.0.0.1: a flood from one address
    loses its own connections first.)"""

    def __init__(self, port, count):
        self.port = port
        self.sockets = [self.connect() for _ in range(count)]
        self.stopped = threading.Event()
        self.reopened = 0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=120,
                                     source_address=("127.0.0.2", 0))
        s.sendall(b"\x16")
        s.setblocking(False)
        return s

    def run(self):
        import selectors
        selector = selectors.DefaultSelector()
        for s in self.sockets:
            selector.register(s, selectors.EVENT_READ)
        while not self.stopped.is_set():
            for key, _ in selector.select(0.2):
                s = key.fileobj
                try:
                    if s.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                selector.unregister(s)
                s.close()
                try:
                    fresh = self.connect()
                except OSError:
                    continue
                selector.register(fresh, selectors.EVENT_READ)
                self.reopened += 1
        for key in list(selector.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopped.set()
        self.thread.join()


class Reply:
    """One reply read as it arrives on a non-blocking TLS socket, the body
    counted, not kept."""

    def __init__(self):
        self.head = bytearray()
        self.left = None  # body bytes still to come, once the head is whole

    def feed(self, data):
        """The status once the reply is whole (the rest of data, a next
        reply's, is not expected), else None."""
        if self.left is None:
            self.head += data
            if b"\r\n\r\n" not in self.head:
                return None
            head, _, data = self.head.partition(b"\r\n\r\n")
            self.head = head
            self.left = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b": ")
                if name.lower() == b"content-length":
                    self.left = int(value)
        self.left -= len(data)
        return int(self.head.split(b" ")[1]) if self.left <= 0 else None


def keep_outstanding(port, requests, stopped, answered, refused, closed):
    """One process of Outstanding: sends each of |requests| on a connection
    of its own (all at once, once every connection is open) and, as each
    reply comes, the same request again; a connection the server closes (or
    refuses) is counted and opened again. Replies are read as they come,
    from whichever connection has bytes."""
    selector = selectors.DefaultSelector()
    unsent = []  # requests whose connection is to be opened again

    def send(tls, request):
        tls.setblocking(True)
        tls.sendall(request)
        tls.setblocking(False)

    def start(request, tls):
        try:
            send(tls, request)
            selector.register(tls, selectors.EVENT_READ, [request, Reply()])
        except (ConnectionError, ssl.SSLError, OSError):
            tls.close()
            with closed.get_lock():
                closed.value += 1
            unsent.append(request)

    def connect(request):
        try:
            return tls_socket(port)
        except (ConnectionError, ssl.SSLError, OSError):
            with closed.get_lock():
                closed.value += 1
            unsent.append(request)
            return None

    opened = [(connect(request), request) for request in requests]
    for tls, request in opened:
        if tls is not None:
            start(request, tls)
    while not stopped.is_set():
        retry, unsent[:] = list(unsent), []
        for request in retry:
            tls = connect(request)
            if tls is not None:
                start(request, tls)
        for key, _ in selector.select(0.2):
            tls, state = key.fileobj, key.data
            try:
                while True:  # until the TLS layer holds nothing more
                    data = tls.recv(1 << 20)
                    if not data:
                        raise ConnectionError("closed")
                    status = state[1].feed(data)
                    if status is not None:
                        counter = answered if status == 200 else refused
                        with counter.get_lock():
                            counter.value += 1
                        state[1] = Reply()
                        send(tls, state[0])
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except (ConnectionError, ssl.SSLError, OSError):
                selector.unregister(tls)
                tls.close()
                with closed.get_lock():
                    closed.value += 1
                unsent.append(state[0])
    for key in list(selector.get_map().values()):
        key.fileobj.close()


class Outstanding:
    """OUTSTANDING "/document/tree" requests of "admin" kept outstanding
    over COPIES copies of a TREE_NOTES-note ".qbd", from ATTACK_PROCESSES
    processes (one Python thread reads only a few dozen such trees a
    second). Ready once every request has been answered once: the copies
    are loaded, and the requests come as fast as they are answered."""

    def __init__(self, server):
        path = os.path.join(WORK, "tree.qbd")
        if not os.path.exists(path):
            subprocess.run([MAKE_DOCUMENT, path, str(TREE_NOTES)], check=True)
        api = Api(server.port)
        api.session = server.session
        docs = [api.store("tree%d.qbd" % i, path) for i in range(COPIES)]
        api.conn.close()
        requests = []
        for i in range(OUTSTANDING):
            body = json.dumps({"id": docs[i % COPIES], "password": ""}).encode()
            requests.append(b"POST /document/tree HTTP/1.1\r\nAuth: session=%s\r\n"
                            b"Content-Length: %d\r\n\r\n%s"
                            % (server.session.encode(), len(body), body))
        self.stopped = multiprocessing.Event()
        self.answered = multiprocessing.Value("l", 0)  # with 200
        self.refused = multiprocessing.Value("l", 0)  # with another status
        self.closed = multiprocessing.Value("l", 0)  # by the server: ended or refused
        self.processes = [
            multiprocessing.Process(target=keep_outstanding, args=(
                server.port, requests[i::ATTACK_PROCESSES], self.stopped, self.answered,
                self.refused, self.closed), daemon=True)
            for i in range(ATTACK_PROCESSES)]
        for p in self.processes:
            p.start()
        self.ready = (0, time.monotonic())
        deadline = time.monotonic() + 900
        while self.answered.value + self.refused.value < OUTSTANDING:
            if time.monotonic() > deadline:
                self.stop()
                fail("the tree requests were not answered")
            time.sleep(0.1)
        self.ready = (self.answered.value, time.monotonic())

    def stop(self):
        answered, now = self.answered.value, time.monotonic()
        self.stopped.set()
        for p in self.processes:
            p.join()
        self.note = ("  [trees answered %.0f/s while sampled; %d refused, %d connections closed "
                     "in all]" % ((answered - self.ready[0]) / (now - self.ready[1]),
                                  self.refused.value, self.closed.value))


def tls_flood(port, count, first, stopped, opened, reopened):
    """The process of a TlsFlood."""
    selector = selectors.DefaultSelector()

    def open_one():
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=120,
                                           source_address=("127.0.0.2", 0))
            tls = CONTEXT.wrap_socket(raw)
            tls.sendall(first)
        except OSError:
            return False
        tls.setblocking(False)
        selector.register(tls, selectors.EVENT_READ)
        return True

    while opened.value < count and not stopped.is_set():
        if open_one():
            opened.value += 1
    while not stopped.is_set():
        for key, _ in selector.select(0.2):
            if stopped.is_set():
                break
            tls = key.fileobj
            try:
                while tls.recv(65536):
                    pass
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except OSError:
                pass
            selector.unregister(tls)
            tls.close()
            if open_one():
                reopened.value += 1
    for key in list(selector.get_map().values()):
        key.fileobj.close()


class TlsFlood:
    """|count| TLS connections from the address 127.0.0.2 that each send
    |first| after their handshake and then nothing, from a process of their
    own; bytes the server sends are read and dropped, and a connection that
    the server closes is opened again at once. Ready once all are open."""

    def __init__(self, port, count, first):
        self.stopped = multiprocessing.Event()
        self.opened = multiprocessing.Value("l", 0)
        self.reopened_count = multiprocessing.Value("l", 0)
        self.process = multiprocessing.Process(target=tls_flood, args=(
            port, count, first, self.stopped, self.opened, self.reopened_count), daemon=True)
        self.process.start()
        deadline = time.monotonic() + 600
        while self.opened.value < count:
            if time.monotonic() > deadline or not self.process.is_alive():
                self.stop()
                fail("the flood's connections did not open")
            time.sleep(0.1)
        self.ready_reopened = self.reopened_count.value

    def stop(self):
        # Those opened again while the samples were taken.
        self.reopened = self.reopened_count.value - getattr(self, "ready_reopened", 0)
        self.stopped.set()
        self.process.join()


class IdleFloodBeside(TlsFlood):
    """A logged-in user's kept-alive connection, idle, beside a flood of
    anonymous connections that each send one "/ping" (answered 401) and
    stay idle; whether the user's connection still answers is noted."""

    def __init__(self, server, count):
        self.request = json.dumps({"id": server.doc, "password": "", "note": server.note})
        self.headers = {"Auth": "session=" + server.session}
        self.own = http.client.HTTPSConnection("127.0.0.1", server.port, context=CONTEXT,
                                               timeout=120)
        self.own.request("POST", "/document/note", self.request, self.headers)
        reply = self.own.getresponse()
        reply.read()
        if reply.status != 200:
            fail("the logged-in connection's note read answered %d" % reply.status)
        super().__init__(server.port, count, b"POST /ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n")

    def stop(self):
        super().stop()
        try:
            self.own.request("POST", "/document/note", self.request, self.headers)
            reply = self.own.getresponse()
            reply.read()
            kept = "answered %d" % reply.status
        except (OSError, http.client.HTTPException) as e:
            kept = "failed: %s" % type(e).__name__
        self.own.close()
        self.note = "  [the logged-in idle connection's next request %s]" % kept


def parked_resets(port, session, slow, content, stopped, rounds, failures):
    """The process of ParkedResets."""
    body = json.dumps({"id": slow, "password": ""}).encode()
    head = (b"POST /document/properties HTTP/1.1\r\nAuth: session=%s\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (session.encode(), len(body), body))

    def upload():
        try:
            conn = http.client.HTTPSConnection("127.0.0.1", port, context=CONTEXT, timeout=300)
            conn.request("PUT", "/document/upload/%d" % slow, content,
                         {"Auth": "session=" + session})
            reply = conn.getresponse()
            reply.read()
            conn.close()
            if reply.status != 201:
                failures.value += 1
        except (OSError, http.client.HTTPException):
            failures.value += 1

    while not stopped.is_set():
        waiting = []
        for _ in range(ParkedResets.PARKED):
            try:
                tls = tls_socket(port)
                tls.sendall(head)
                waiting.append(tls)
            except OSError:
                failures.value += 1
        time.sleep(0.3)
        uploader = threading.Thread(target=upload)
        uploader.start()
        time.sleep(0.1)
        for tls in waiting:
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            tls.close()
        uploader.join()
        rounds.value += 1


class ParkedResets:
    """Rounds of PARKED requests on a TREE_NOTES-note ".qbd" (the first
    loads it, the others park), the same user's upload of that document
    again, and the parked peers resetting while it runs; from a process of
    their own. Ready once a round is done."""

    PARKED = 20

    def __init__(self, server):
        self.server = server
        path = os.path.join(WORK, "tree.qbd")
        if not os.path.exists(path):
            subprocess.run([MAKE_DOCUMENT, path, str(TREE_NOTES)], check=True)
        with open(path, "rb") as f:
            content = f.read()
        api = Api(server.port)
        api.session = server.session
        slow = api.store("parked.qbd", path)
        api.conn.close()
        self.stopped = multiprocessing.Event()
        self.rounds = multiprocessing.Value("l", 0)
        self.failures = multiprocessing.Value("l", 0)
        self.process = multiprocessing.Process(target=parked_resets, args=(
            server.port, server.session, slow, content, self.stopped, self.rounds,
            self.failures), daemon=True)
        self.process.start()
        deadline = time.monotonic() + 600
        while self.rounds.value < 1:
            if time.monotonic() > deadline or not self.process.is_alive():
                self.stop()
                fail("no round of parked resets ended")
            time.sleep(0.1)
        self.ready_rounds = self.rounds.value

    def stop(self):
        sampled = self.rounds.value - getattr(self, "ready_rounds", 0)
        self.stopped.set()
        self.process.join()
        self.note = "  [%d rounds while sampled; %d uploads or connections failed; server %s]" % (
            sampled, self.failures.value, "up" if self.server.proc.poll() is None else "DOWN")


def read_heads(tls, received, count):
    """The heads of the next |count| replies on the blocking |tls| (bodies
    dropped); |received|, a bytearray, keeps what was read ahead."""
    heads = []
    while len(heads) < count:
        end = received.find(b"\r\n\r\n")
        if end >= 0:
            head = bytes(received[:end])
            match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
            whole = end + 4 + (int(match.group(1)) if match else 0)
            if len(received) >= whole:
                del received[:whole]
                heads.append(head)
                continue
        piece = tls.recv(1 << 16)
        if not piece:
            raise ConnectionError("closed")
        received += piece
    return heads


def live_sessions(tls, received, ids):
    """How many of |ids| (sessions of one user, oldest first) still live.
    The server ends a user's least recently used sessions first, so the live
    ones are the newest: a binary search with "/ping" finds the oldest of
    them (each ping that finds one refreshes it, a few sessions a probe)."""
    low, high = 0, len(ids)
    while low < high:
        middle = (low + high) // 2
        tls.sendall(b"POST /ping HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: 0\r\n\r\n"
                    % ids[middle])
        if read_heads(tls, received, 1)[0].split(b" ")[1] == b"200":
            high = middle
        else:
            low = middle + 1
    return len(ids) - low


def replay_logins(port, login, index, stopped, made, live, failed):
    """A process of ReplayedLogins: |login| sent REPLAY_PER_WRITE times a
    write on a kept-alive connection, the replies read before the next
    write; every second, how many of its sessions live."""
    def connect():
        raw = socket.create_connection(("127.0.0.1", port), timeout=120,
                                       source_address=("127.0.0.2", 0))
        return CONTEXT.wrap_socket(raw), bytearray()

    batch = login * ReplayedLogins.PER_WRITE
    ids = []
    tls = probe = None
    next_probe = time.monotonic() + 1
    while not stopped.is_set():
        try:
            if tls is None:
                tls, received = connect()
            tls.sendall(batch)
            for head in read_heads(tls, received, ReplayedLogins.PER_WRITE):
                match = re.search(rb"\r\nAuth: session=([0-9a-f]{64})", head)
                if match:
                    ids.append(match.group(1))
                else:
                    failed[index] += 1
            made[index] = len(ids)
            if time.monotonic() >= next_probe:
                if probe is None:
                    probe, probe_received = connect()
                live[index] = live_sessions(probe, probe_received, ids)
                next_probe = time.monotonic() + 1
        except (OSError, ssl.SSLError):
            failed[index] += 1
            time.sleep(0.1)
            for s in (tls, probe):
                if s is not None:
                    s.close()
            tls = probe = None
    for s in (tls, probe):
        if s is not None:
            s.close()


class ReplayedLogins:
    """One login of another user (the same nonce and digest each time)
    replayed from ATTACK_PROCESSES processes for REPLAY_SECONDS, PER_WRITE
    logins to a write, from the address 127.0.0.2; a thread prints every
    PRINT_EVERY seconds the logins made, the user's live sessions and the
    server's resident memory, and again a while after the logins stop."""

    PER_WRITE = 50
    PRINT_EVERY = 5

    def __init__(self, server):
        self.server = server
        user, password_hash = "replayed", hashlib.sha256(b"replayed:replayed password").hexdigest()
        api = Api(server.port)
        api.session = server.session
        api.call("/user/create", {"user": user, "hash": password_hash})
        api.conn.close()
        nonce = os.urandom(32).hex()
        auth = hashlib.sha256(("%s:%s:%s" % (user, password_hash, nonce)).encode()).hexdigest()
        body = json.dumps({"user": user, "nonce": nonce, "auth": auth, "protocol": "2"}).encode()
        login = b"POST /login HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        self.stopped = multiprocessing.Event()
        self.made = multiprocessing.Array("l", ATTACK_PROCESSES)
        self.live = multiprocessing.Array("l", ATTACK_PROCESSES)
        self.failed = multiprocessing.Array("l", ATTACK_PROCESSES)
        self.rss_start = self.rss_mib()
        self.log_start = os.path.getsize(server.log_path)
        print("  %5s  %9s  %13s  %8s   (server RSS %.0f MiB before)" % (
            "s", "logins", "live sessions", "RSS MiB", self.rss_start), flush=True)
        self.started = time.monotonic()
        self.processes = [
            multiprocessing.Process(target=replay_logins, args=(
                server.port, login, i, self.stopped, self.made, self.live, self.failed),
                daemon=True)
            for i in range(ATTACK_PROCESSES)]
        for p in self.processes:
            p.start()
        self.printing = threading.Event()
        self.printer = threading.Thread(target=self.print_progress)
        self.printer.start()

    def rss_mib(self):
        with open("/proc/%d/status" % self.server.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def print_line(self):
        print("  %5.0f  %9d  %13d  %8.0f" % (time.monotonic() - self.started, sum(self.made),
                                             sum(self.live), self.rss_mib()), flush=True)

    def print_progress(self):
        while not self.printing.wait(self.PRINT_EVERY):
            self.print_line()

    def stop(self):
        """Waits out REPLAY_SECONDS, then stops the logins."""
        time.sleep(max(0.0, self.started + REPLAY_SECONDS - time.monotonic()))
        self.stopped.set()
        for p in self.processes:
            p.join()
        self.printing.set()
        self.printer.join()
        self.print_line()
        made = sum(self.made)
        time.sleep(10)
        logged = os.path.getsize(self.server.log_path) - self.log_start
        self.note = ("  [%d logins replayed in %.0f s, %d failed; server RSS %.0f MiB before, "
                     "%.0f MiB 10 s after; console log +%.0f MiB, %.0f bytes a login]" % (
                         made, REPLAY_SECONDS, sum(self.failed), self.rss_start, self.rss_mib(),
                         logged / MIB, logged / max(made, 1)))


def uploads(server):
    heads = [(("PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: %d\r\n\r\n"
               % (server.doc, server.session, MIB)).encode(), b"x") for _ in range(15)]
    return Trickle(server.port, heads)


def large_body(server):
    start = b'{"id":%d,"password":"","note":"' % server.doc
    start += b"a" * (262 * MIB - len(start))
    head = ("POST /document/note HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: %d\r\n\r\n"
            % (server.session, 270 * MIB)).encode()
    return Trickle(server.port, [(head, start)])


def anchors_file(anchors):
    """The path of a ".qbd" of one note, one letter and |anchors| empty
    anchors, made once."""
    path = os.path.join(WORK, "anchors%d.qbd" % anchors)
    if not os.path.exists(path):
        subprocess.run([MAKE_DOCUMENT, "--anchors", path, str(anchors)], check=True)
    return path


def store_anchor_documents(server, count):
    """|count| copies of the ANCHORS-anchor document, stored; (id, note)
    of each."""
    path = anchors_file(ANCHORS)
    api = Api(server.port)
    api.session = server.session
    docs = [api.store("anchors%d.qbd" % i, path) for i in range(count)]
    notes = [api.tree(doc)["notes"][0]["id"] for doc in docs]
    api.conn.close()
    return list(zip(docs, notes))


class AnchorReads:
    """One user reading, over and over, a note of one letter and ANCHORS
    empty anchors in each of ANCHOR_COPIES documents of its own, on a
    connection each (a process each), every read sent again as soon as it
    is answered. Ready once every connection had a read answered."""

    def __init__(self, server):
        requests = []
        for doc, note in store_anchor_documents(server, ANCHOR_COPIES):
            body = json.dumps({"id": doc, "password": "", "note": note}).encode()
            requests.append(b"POST /document/note HTTP/1.1\r\nAuth: session=%s\r\n"
                            b"Content-Length: %d\r\n\r\n%s"
                            % (server.session.encode(), len(body), body))
        self.stopped = multiprocessing.Event()
        self.answered = multiprocessing.Value("l", 0)
        self.refused = multiprocessing.Value("l", 0)
        self.closed = multiprocessing.Value("l", 0)
        self.processes = [
            multiprocessing.Process(target=keep_outstanding, args=(
                server.port, [request], self.stopped, self.answered, self.refused, self.closed),
                daemon=True)
            for request in requests]
        for p in self.processes:
            p.start()
        deadline = time.monotonic() + 600
        while self.answered.value + self.refused.value < len(requests):
            if time.monotonic() > deadline:
                self.stop()
                fail("the anchor notes' reads were not answered")
            time.sleep(0.1)
        self.ready = (self.answered.value, time.monotonic())

    def stop(self):
        answered, now = self.answered.value, time.monotonic()
        self.stopped.set()
        for p in self.processes:
            p.join()
        ready = getattr(self, "ready", (answered, now))
        self.note = ("  [anchor notes read %.1f/s while sampled; %d refused, %d connections "
                     "closed]" % ((answered - ready[0]) / max(now - ready[1], 1e-9),
                                  self.refused.value, self.closed.value))


def status_bytes(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def anchor_documents_memory():
    """ANCHOR_DOCUMENTS documents of ANCHORS anchors opened under a bound of
    ANCHOR_BOUND_MIB, from 4 connections at once, each document read again
    on every round (ANCHOR_ROUNDS): the server's resident memory afterwards
    and at its peak against the bound, and what the opens were answered."""
    name = "%d documents of %d anchors, bound %d MiB" % (ANCHOR_DOCUMENTS, ANCHORS,
                                                         ANCHOR_BOUND_MIB)
    if not any(part in name for part in ONLY.split(",")):
        return
    server = Server(settings="[Service]\nMaxOpenDocumentBytes=%d\n"
                    "[Logging]\nLogScreenLevel=5\n" % (ANCHOR_BOUND_MIB * MIB))
    statuses = {}
    lock = threading.Lock()
    try:
        path = anchors_file(ANCHORS)
        api = Api(server.port)
        api.session = server.session
        docs = [api.store("anchors%d.qbd" % i, path) for i in range(ANCHOR_DOCUMENTS)]
        api.conn.close()

        def open_some(part):
            conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=CONTEXT,
                                               timeout=600)
            for _ in range(ANCHOR_ROUNDS):
                for doc in part:
                    conn.request("POST", "/document/tree",
                                 json.dumps({"id": doc, "password": ""}),
                                 {"Auth": "session=" + server.session})
                    reply = conn.getresponse()
                    reply.read()
                    with lock:
                        statuses[reply.status] = statuses.get(reply.status, 0) + 1
            conn.close()

        threads = [threading.Thread(target=open_some, args=(docs[i::4],)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1)
        rss = status_bytes(server.proc.pid, "VmRSS")
        peak = status_bytes(server.proc.pid, "VmHWM")
        victim = server.median_seconds()
        failed = server.failed
    finally:
        server.stop()
    with open(server.log_path, "rb") as f:
        closed = f.read().count(b"Closing unused document")
    goal = (ANCHOR_BOUND_MIB + 64) * MIB
    print("%-46s RSS %5d MiB  peak %5d MiB  (goal RSS <= bound + 64 = %d MiB)%s  "
          "[opens answered: %s; %d documents closed; the other user's login plus read "
          "%.1f ms]%s" % (
              name, rss >> 20, peak >> 20, goal >> 20, "" if rss <= goal else "  MISSED",
              ", ".join("%d x %d" % (n, code) for code, n in sorted(statuses.items())), closed,
              victim * 1000,
              "  [%d of %d logins plus reads FAILED]" % (failed, SAMPLES) if failed else ""),
          flush=True)


def run_case(name, attack, files=None):
    if not any(part in name for part in ONLY.split(",")):
        return
    server = Server(files)
    try:
        idle = server.median_seconds()
        running = attack(server)
        try:
            during = server.median_seconds()
            failed = server.failed
        finally:
            running.stop()
        reopened = getattr(running, "reopened", None)
        note = getattr(running, "note", "")
    finally:
        server.stop()
    ratio = during / idle
    print("%-46s idle %7.1f ms  attacked %7.1f ms  ratio %5.2fx  (goal <= %.0fx)%s%s%s" % (
        name, idle * 1000, during * 1000, ratio, GOAL, "" if ratio <= GOAL else "  MISSED",
        "" if reopened is None else "  [%d connections opened again]" % reopened, note)
        + ("  [%d of %d logins plus reads FAILED]" % (failed, SAMPLES) if failed else ""),
        flush=True)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), str(NOTES)], check=True)
    print("another user's login plus a note read (%d-note .qbd), median of %d" % (NOTES, SAMPLES))
    run_case("15 trickled uploads of one user", uploads)
    run_case("a trickled 270 MiB body (262 MiB at once)", large_body)
    run_case("4,100 connections sending one byte", lambda s: Flood(s.port, 4100))
    run_case("300 one-byte connections, file limit 256", lambda s: Flood(s.port, 300), files=256)
    run_case("%d trees of one user outstanding, %d copies" % (OUTSTANDING, COPIES), Outstanding)
    run_case("4,300 partial heads from one address",
             lambda s: TlsFlood(s.port, 4300, b"POST /login HTTP/1.1\r\n"))
    run_case("4,400 idle anonymous beside a logged-in idle", lambda s: IdleFloodBeside(s, 4400))
    run_case("20 parked peers resetting during uploads", ParkedResets)
    run_case("one user's login replayed, 50 logins a write", ReplayedLogins)
    run_case("%d connections reading notes of %d anchors" % (ANCHOR_COPIES, ANCHORS),
             AnchorReads)
    anchor_documents_memory()


main()
