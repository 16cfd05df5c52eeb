"""The Python part of attack_connections_bench.sh: another user's login plus
a note read (a new TLS connection, "/login", "/document/note", close),
timed on an idle server and during each attack on the same server, and the
ratio of the medians; beside it the processor cores the server used while
sampled. The replayed-login case also prints, every few seconds, the logins
made, the replayed user's live sessions and the server's resident memory.
The anonymous floods also print the ratios of the login alone, of the read
after it, and of a second read on that connection (which the server counts
as the user's from the first); the hello flood the SYNs the kernel
dropped.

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
ANCHOR_BOUND_MIB (its MaxOpenDocumentBytes in MiB, 100), ANCHOR_ROUNDS
(its rounds of opens, 2), ATTACK_CORES (taskset list of the attacks' own
processes; empty: as this one) and VICTIM_CORES (of this process, which
times the other user and runs the attacks made of threads; empty: as
inherited), GZIP_BODIES (the gzip bodies' connections, 30), HELLO_BURST
(the connections of a hello burst, per attack process, 1000) and
HELLO_PAUSE (seconds between a process's bursts, 1); ATTACK_SECONDS and
ATTACK_REPLIES (0, the default: unbounded): each attack process ends by
itself that many seconds after it began, and those that keep requests
outstanding or pipeline them send no more once their processes together
had that many replies."""

import ctypes
import gzip
import hashlib
import http.client
import json
import multiprocessing
import os
import re
import resource
import selectors
import signal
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
ATTACK_CORES = os.environ.get("ATTACK_CORES", "")
VICTIM_CORES = os.environ.get("VICTIM_CORES", "")
GZIP_BODIES = int(os.environ.get("GZIP_BODIES", "30"))
HELLO_BURST = int(os.environ.get("HELLO_BURST", "1000"))
HELLO_PAUSE = float(os.environ.get("HELLO_PAUSE", "1"))
ATTACK_SECONDS = float(os.environ.get("ATTACK_SECONDS", "0"))
ATTACK_REPLIES = int(os.environ.get("ATTACK_REPLIES", "0"))
MIB = 1 << 20
VICTIM = "victim"
VICTIM_HASH = hashlib.sha256(b"victim:victim password").hexdigest()
GOAL = 3.0
# The anonymous floods' goals for the other user's login alone and for its
# read alone on the logged-in connection.
LOGIN_GOAL = 5.0
READ_GOAL = 3.0
# Addresses of the attacks spread over many (the other user comes from
# 127.0.0.1).
MANY_ADDRESSES = ["127.0.0.%d" % i for i in range(2, 251)]

CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


def tls_socket(port):
    return CONTEXT.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120))


def tls_from(port, source):
    """A TLS connection from the local address |source|."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(source, 0))
    try:
        return CONTEXT.wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


def core_set(text):
    """The cores of a taskset list such as "0-4,6"."""
    cores = set()
    for part in text.split(","):
        if "-" in part:
            first, last = part.split("-")
            cores.update(range(int(first), int(last) + 1))
        elif part:
            cores.add(int(part))
    return cores


PR_SET_PDEATHSIG = 1


def pin_attack():
    """An attack's own process runs on ATTACK_CORES when they are set, and
    is killed with the benchmark however that ends (a parent's SIGTERM
    handler is not its own: the parent stops it with SIGTERM); with
    ATTACK_SECONDS, it ends by itself that long after it began (SIGALRM's
    default action), whatever the benchmark does."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() == 1:
        os._exit(1)  # the benchmark ended before the line above
    if ATTACK_CORES:
        os.sched_setaffinity(0, core_set(ATTACK_CORES))
    if ATTACK_SECONDS > 0:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.setitimer(signal.ITIMER_REAL, ATTACK_SECONDS)


def attack_over(stopped, answered, refused):
    """Whether an attack's process sends no more: it was told to stop, or
    (with ATTACK_REPLIES) its processes together had that many replies."""
    return stopped.is_set() or 0 < ATTACK_REPLIES <= answered.value + refused.value


def cpu_seconds(pid):
    """Processor seconds the process has spent (user and system)."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class VictimRefused(Exception):
    """The other user's login or read was answered, but not with 200: a
    failed try."""


class Server:
    """QbSyncServer on a home of its own in WORK, with a stored document, a
    second user, |files| as its file limit (None: as inherited), |settings|
    (INI text) added to its configuration, |cores| (a taskset list; None:
    SERVER_CORES) as its processor cores and |program| (None: SERVER) as
    the server program."""

    count = 0

    def __init__(self, files=None, settings="", cores=None, program=None):
        Server.count += 1
        self.home = os.path.join(WORK, "home%d" % Server.count)
        os.makedirs(os.path.join(self.home, ".quillbox"))
        with open(os.path.join(self.home, ".quillbox", "sync_server.ini"), "w") as f:
            f.write("[Security]\nDefaultAdminHash=%s\n%s" % (ADMIN_HASH, settings))
        env = dict(os.environ, QUILLBOXPRO_HOME=self.home)
        env.pop("NOTIFY_SOCKET", None)
        command = [program or SERVER, "--port", "0"]
        cores = SERVER_CORES if cores is None else cores
        if cores:
            command = ["taskset", "-c", cores] + command

        def limit():
            # Stopped with the benchmark however that ends (its parent is
            # the thread that makes it: the main one).
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
            if files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

        self.log_path = os.path.join(self.home, "console.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(command, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=limit)
        try:
            self.set_up()
        except BaseException:
            self.stop()  # a case that cannot run leaves no server behind
            raise

    def set_up(self):
        """Waits for the server's port, then makes the other user and
        stores the document."""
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
        """Seconds of one login plus note read on a new connection; the
        login's (with the connection's handshake) and the read's apart are
        kept in parts, with a second read's on the same connection, which
        the server then counts as the user's (not timed in the whole)."""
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
            raise VictimRefused("the victim's login answered %d" % reply.status)
        logged_in = time.monotonic()
        conn.request("POST", "/document/note",
                     json.dumps({"id": self.doc, "password": "", "note": self.note}),
                     {"Auth": "session=" + session})
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            raise VictimRefused("the victim's note read answered %d" % reply.status)
        read = time.monotonic()
        conn.request("POST", "/document/note",
                     json.dumps({"id": self.doc, "password": "", "note": self.note}),
                     {"Auth": "session=" + session})
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            raise VictimRefused("the victim's second note read answered %d" % reply.status)
        conn.close()
        self.parts.append((logged_in - start, read - logged_in, time.monotonic() - read))
        return read - start

    def median_seconds(self, required=True):
        """The median of SAMPLES, SPACING seconds apart: an attack that
        works in rounds is sampled over several. When every try failed, the
        run ends, or, unless |required|, the median is NaN."""
        self.failed = 0
        self.parts = []
        try:
            self.victim_seconds()  # the first one warms up
        except (OSError, http.client.HTTPException, VictimRefused):
            pass  # the samples count the failures
        self.parts = []
        samples = []
        for _ in range(SAMPLES):
            time.sleep(SPACING)
            try:
                samples.append(self.victim_seconds())
            except (OSError, http.client.HTTPException, VictimRefused):
                self.failed += 1
        self.samples = samples
        if not samples:
            if required:
                fail("every login plus note read failed")
            self.part_medians = [float("nan")] * 3
            return float("nan")
        self.part_medians = [statistics.median(part) for part in zip(*self.parts)]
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
    pin_attack()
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
    while not attack_over(stopped, answered, refused):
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


class KeptRequests:
    """|requests| kept outstanding from |processes| processes (see
    keep_outstanding); ready once every request has been answered once.
    |what| names them in the note."""

    def __init__(self, server, requests, processes, what):
        self.what = what
        self.stopped = multiprocessing.Event()
        self.answered = multiprocessing.Value("l", 0)  # with 200
        self.refused = multiprocessing.Value("l", 0)  # with another status
        self.closed = multiprocessing.Value("l", 0)  # by the server: ended or refused
        self.processes = [
            multiprocessing.Process(target=keep_outstanding, args=(
                server.port, requests[i::processes], self.stopped, self.answered,
                self.refused, self.closed), daemon=True)
            for i in range(processes)]
        for p in self.processes:
            p.start()
        self.ready = (0, time.monotonic())
        deadline = time.monotonic() + 900
        while self.answered.value + self.refused.value < len(requests):
            if time.monotonic() > deadline or not any(p.is_alive() for p in self.processes):
                self.stop()
                fail("the %s were not answered" % what)
            time.sleep(0.1)
        self.ready = (self.answered.value, time.monotonic())

    def stop(self):
        answered, now = self.answered.value, time.monotonic()
        self.stopped.set()
        for p in self.processes:
            p.join()
        self.note = ("  [%s answered %.0f/s while sampled; %d refused, %d connections closed "
                     "in all]" % (self.what, (answered - self.ready[0]) / (now - self.ready[1]),
                                  self.refused.value, self.closed.value))


def tree_requests(server, count):
    """|count| "/document/tree" requests of "admin" over COPIES copies of a
    TREE_NOTES-note ".qbd"."""
    path = os.path.join(WORK, "tree.qbd")
    if not os.path.exists(path):
        subprocess.run([MAKE_DOCUMENT, path, str(TREE_NOTES)], check=True)
    api = Api(server.port)
    api.session = server.session
    docs = [api.store("tree%d.qbd" % i, path) for i in range(COPIES)]
    api.conn.close()
    requests = []
    for i in range(count):
        body = json.dumps({"id": docs[i % COPIES], "password": ""}).encode()
        requests.append(b"POST /document/tree HTTP/1.1\r\nAuth: session=%s\r\n"
                        b"Content-Length: %d\r\n\r\n%s"
                        % (server.session.encode(), len(body), body))
    return requests


def outstanding(server):
    """OUTSTANDING "/document/tree" requests of "admin" kept outstanding
    over COPIES copies of a TREE_NOTES-note ".qbd", from ATTACK_PROCESSES
    processes (one Python thread reads only a few dozen such trees a
    second). Ready once every request has been answered once: the copies
    are loaded, and the requests come as fast as they are answered."""
    return KeptRequests(server, tree_requests(server, OUTSTANDING), ATTACK_PROCESSES, "trees")


def tls_flood(port, count, first, stopped, opened, reopened):
    """The process of a TlsFlood."""
    pin_attack()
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
    pin_attack()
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
    pin_attack()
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


def user_flood(port, ping, sources, count, rate, reopen, stopped, opened, ready):
    """A process of UserFlood: |count| connections from |sources| in turn,
    each sending |ping| right after its handshake; once they are open,
    |rate| new ones a second, and with |reopen| a new one for each that the
    server ends, until stopped. Replies are read and dropped."""
    pin_attack()
    selector = selectors.DefaultSelector()
    turn = [0]

    def open_one():
        source = sources[turn[0] % len(sources)]
        turn[0] += 1
        try:
            tls = tls_from(port, source)
            tls.sendall(ping)
        except OSError:
            return
        tls.setblocking(False)
        selector.register(tls, selectors.EVENT_READ)
        with opened.get_lock():
            opened.value += 1

    for _ in range(count):
        if stopped.is_set():
            break
        open_one()
    with ready.get_lock():
        ready.value += 1
    next_open = time.monotonic()
    while not stopped.is_set():
        wait = 0.2
        if rate > 0:
            now = time.monotonic()
            # Paced; a few at a time, so that replies are read meanwhile.
            for _ in range(10):
                if now < next_open:
                    break
                open_one()
                next_open = max(next_open + 1.0 / rate, now - 1.0)
                now = time.monotonic()
            wait = max(0.0, min(wait, next_open - now))
        for key, _ in selector.select(wait):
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
            if reopen and not stopped.is_set():
                open_one()
    for key in list(selector.get_map().values()):
        key.fileobj.close()


class UserFlood:
    """One user's (admin's) |count| connections from |sources| in turn, each
    sending "/ping" with the user's session right after its handshake and
    then idle, from ATTACK_PROCESSES processes; once all are open, |rate|
    new ones a second in all, and with |reopen| a new one for each that the
    server ends. Ready once all are open."""

    def __init__(self, server, count, sources, rate=0, reopen=False):
        ping = (b"POST /ping HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: 0\r\n\r\n"
                % server.session.encode())
        self.stopped = multiprocessing.Event()
        self.opened = multiprocessing.Value("l", 0)
        self.ready_count = multiprocessing.Value("l", 0)
        processes = ATTACK_PROCESSES
        self.processes = [
            multiprocessing.Process(target=user_flood, args=(
                server.port, ping, sources[i::processes] or sources, count // processes,
                rate / processes, reopen, self.stopped, self.opened, self.ready_count),
                daemon=True)
            for i in range(processes)]
        for p in self.processes:
            p.start()
        deadline = time.monotonic() + 900
        while self.ready_count.value < processes:
            if time.monotonic() > deadline:
                self.stop()
                fail("the user's connections did not open")
            time.sleep(0.1)
        self.ready = (self.opened.value, time.monotonic())

    def stop(self):
        opened, now = self.opened.value, time.monotonic()
        self.stopped.set()
        for p in self.processes:
            p.join()
        ready = getattr(self, "ready", (opened, now))
        self.note = "  [the user opened %.0f connections/s while sampled]" % (
            (opened - ready[0]) / max(now - ready[1], 1e-9))


class Together:
    """Attacks run at once (started in order, stopped in reverse)."""

    def __init__(self, *starts):
        self.attacks = []
        try:
            for start in starts:
                self.attacks.append(start())
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for attack in reversed(self.attacks):
            attack.stop()
        self.note = "".join(getattr(attack, "note", "") for attack in self.attacks)


def gzip_bodies(server, route):
    """GZIP_BODIES connections of "admin" that each send |route| a gzip JSON
    body of about 16 KB that inflates to 16 MiB (the request's selector and
    then spaces), again as soon as it is answered, from ATTACK_PROCESSES
    processes."""
    selector = {"id": server.doc, "password": ""}
    if route == "/document/note":
        selector["note"] = server.note
    body = gzip.compress(json.dumps(selector)[:-1].encode() + b" " * (16 * MIB) + b"}", 9)
    request = (b"POST %s HTTP/1.1\r\nAuth: session=%s\r\nContent-Encoding: gzip\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (route.encode(), server.session.encode(),
                                                 len(body), body))
    return KeptRequests(server, [request] * GZIP_BODIES, ATTACK_PROCESSES,
                        "%d KB bodies" % (len(body) // 1000))


def http_replies(received):
    """The statuses of the whole replies at the front of |received| (a
    bytearray), which are taken off it."""
    statuses = []
    while True:
        end = received.find(b"\r\n\r\n")
        if end < 0:
            return statuses
        head = bytes(received[:end])
        match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
        whole = end + 4 + (int(match.group(1)) if match else 0)
        if len(received) < whole:
            return statuses
        del received[:whole]
        statuses.append(int(head.split(b" ")[1]))


def anonymous_requests(port, request, per_write, sources, stopped, answered, refused, closed,
                       first=b""):
    """A process of AnonymousFlood: a kept-alive connection from each of
    |sources|, each sending |first| (when given, answered before the rest),
    then |request| (bytes, or a list of one a connection, beside |sources|)
    |per_write| times a write, the next write once they are all answered; a
    connection the server ends is opened again."""
    pin_attack()
    selector = selectors.DefaultSelector()
    requests = request if isinstance(request, list) else [request] * len(sources)

    def start(source, batch):
        try:
            tls = tls_from(port, source)
            if first:
                tls.sendall(first)
                read_heads(tls, bytearray(), 1)
            tls.sendall(batch)
        except OSError:
            with closed.get_lock():
                closed.value += 1
            return
        tls.setblocking(False)
        selector.register(tls, selectors.EVENT_READ, [source, bytearray(), 0, batch])

    for source, one in zip(sources, requests):
        if stopped.is_set():
            break
        start(source, one * per_write)
    while not attack_over(stopped, answered, refused):
        for key, _ in selector.select(0.2):
            tls, state = key.fileobj, key.data
            try:
                while True:  # until the TLS layer holds nothing more
                    data = tls.recv(1 << 16)
                    if not data:
                        raise ConnectionError("closed")
                    state[1] += data
                    statuses = http_replies(state[1])
                    good = sum(1 for status in statuses if status in (200, 401))
                    with answered.get_lock():
                        answered.value += good
                    with refused.get_lock():
                        refused.value += len(statuses) - good
                    state[2] += len(statuses)
                    if state[2] == per_write:
                        state[2] = 0
                        tls.setblocking(True)
                        tls.sendall(state[3])
                        tls.setblocking(False)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                selector.unregister(tls)
                tls.close()
                with closed.get_lock():
                    closed.value += 1
                if not stopped.is_set():
                    start(state[0], state[3])
    for key in list(selector.get_map().values()):
        key.fileobj.close()


class AnonymousFlood:
    """Anonymous requests (|request|, |per_write| a write) on a kept-alive
    connection from each of |sources|, from ATTACK_PROCESSES processes,
    each connection's first request |first| when given; the requests
    answered 200 or 401 a second while sampled are noted. Ready once every
    connection had a batch answered. |request| may be a list, one request
    a connection, beside |sources|."""

    def __init__(self, server, request, per_write, sources, what, first=b""):
        self.what = what
        self.stopped = multiprocessing.Event()
        self.answered = multiprocessing.Value("l", 0)
        self.refused = multiprocessing.Value("l", 0)
        self.closed = multiprocessing.Value("l", 0)
        processes = ATTACK_PROCESSES
        self.processes = [
            multiprocessing.Process(target=anonymous_requests, args=(
                server.port, request[i::processes] if isinstance(request, list) else request,
                per_write, sources[i::processes], self.stopped,
                self.answered, self.refused, self.closed, first), daemon=True)
            for i in range(processes)]
        for p in self.processes:
            p.start()
        deadline = time.monotonic() + 600
        while self.answered.value + self.refused.value < len(sources) * per_write:
            if time.monotonic() > deadline or not any(p.is_alive() for p in self.processes):
                self.stop()
                fail("the %s were not answered" % what)
            time.sleep(0.1)
        self.ready = (self.answered.value, time.monotonic())

    def stop(self):
        answered, now = self.answered.value, time.monotonic()
        self.stopped.set()
        for p in self.processes:
            p.join()
        ready = getattr(self, "ready", (answered, now))
        self.note = ("  [%s answered %.0f/s while sampled; %d answered otherwise, %d "
                     "connections ended]" % (self.what, (answered - ready[0]) /
                                             max(now - ready[1], 1e-9), self.refused.value,
                                             self.closed.value))


def replayed_logins_many(server, first=b""):
    """A third user's login (the same nonce and digest each time) replayed
    on a kept-alive connection from each of 249 addresses, 50 a write (each
    connection's first request |first| when given)."""
    user, password_hash = "replayed", hashlib.sha256(b"replayed:replayed password").hexdigest()
    api = Api(server.port)
    api.session = server.session
    api.call("/user/create", {"user": user, "hash": password_hash})
    api.conn.close()
    nonce = os.urandom(32).hex()
    auth = hashlib.sha256(("%s:%s:%s" % (user, password_hash, nonce)).encode()).hexdigest()
    body = json.dumps({"user": user, "nonce": nonce, "auth": auth, "protocol": "2"}).encode()
    login = b"POST /login HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    return AnonymousFlood(server, login, 50, MANY_ADDRESSES, "replayed logins", first)


def long_name_logins(server):
    """Failed logins whose user names are 60 KB long, one at a time on each
    of 1,000 kept-alive connections from 4 addresses."""
    body = json.dumps({"user": "u" * 60000, "nonce": "ab" * 32, "auth": "cd" * 32,
                       "protocol": "2"}).encode()
    login = b"POST /login HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    sources = ["127.0.0.%d" % (2 + i % 4) for i in range(1000)]
    return AnonymousFlood(server, login, 1, sources, "failed logins")


def listen_drops():
    """The kernel's counts of SYNs dropped at listeners: (ListenDrops,
    ListenOverflows), for the whole network namespace."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            counts = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
            return counts["ListenDrops"], counts["ListenOverflows"]
    return 0, 0


def client_hello():
    """The bytes of a TLS ClientHello of CONTEXT."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = CONTEXT.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def hello_bursts(port, hello, burst, sources, stopped, tried, answered):
    """A process of HelloFlood: |burst| connections opened at once from
    |sources| in turn, each sending |hello| once it is connected and closed
    once the server answers (or after 2 s); HELLO_PAUSE seconds later the
    next burst."""
    pin_attack()
    selector = selectors.DefaultSelector()
    while not stopped.is_set():
        for i in range(burst):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind((sources[i % len(sources)], 0))
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            selector.register(s, selectors.EVENT_WRITE, False)
        with tried.get_lock():
            tried.value += burst
        deadline = time.monotonic() + 2
        while selector.get_map() and time.monotonic() < deadline and not stopped.is_set():
            for key, _ in selector.select(0.1):
                s = key.fileobj
                if not key.data:  # connected, or failed
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        try:
                            s.send(hello)
                            selector.modify(s, selectors.EVENT_READ, True)
                            continue
                        except OSError:
                            pass
                else:
                    try:
                        if s.recv(65536):
                            with answered.get_lock():
                                answered.value += 1
                    except OSError:
                        pass
                selector.unregister(s)
                s.close()
        for key in list(selector.get_map().values()):
            selector.unregister(key.fileobj)
            key.fileobj.close()
        stopped.wait(HELLO_PAUSE)


class HelloFlood:
    """Bursts of HELLO_BURST connections at once, HELLO_PAUSE seconds apart,
    from each of ATTACK_PROCESSES processes, from 249 addresses, each sending a TLS
    ClientHello and closed once the server answers it; the SYNs the kernel
    dropped at listeners meanwhile (the whole machine's count) are noted."""

    show_slowest = True

    def __init__(self, server):
        self.dropped_before = listen_drops()
        self.started = time.monotonic()
        self.stopped = multiprocessing.Event()
        self.tried = multiprocessing.Value("l", 0)
        self.answered = multiprocessing.Value("l", 0)
        hello = client_hello()
        processes = ATTACK_PROCESSES
        self.processes = [
            multiprocessing.Process(target=hello_bursts, args=(
                server.port, hello, HELLO_BURST, MANY_ADDRESSES[i::processes], self.stopped,
                self.tried, self.answered), daemon=True)
            for i in range(processes)]
        for p in self.processes:
            p.start()

    def stop(self):
        self.stopped.set()
        for p in self.processes:
            p.join()
        seconds = time.monotonic() - self.started
        drops, overflows = (after - before for after, before in
                            zip(listen_drops(), self.dropped_before))
        self.note = ("  [%d SYNs dropped (ListenDrops; ListenOverflows %d) in %.0f s; %.0f "
                     "connections tried a second, %.0f hellos answered a second]" % (
                         drops, overflows, seconds, self.tried.value / seconds,
                         self.answered.value / seconds))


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


def measure_case(attack, files=None, settings="", cores=None):
    """Times the other user on an idle server and during |attack| (a
    function of the Server that starts it and returns what has stop()):
    a dict of the medians (idle, during, their ratio), the parts' ratios,
    the failed tries, the slowest sample, the processor cores the server
    used while sampled and the attack's notes. |files|, |settings| and
    |cores| as for Server."""
    server = Server(files, settings, cores)
    try:
        idle = server.median_seconds()
        idle_parts = server.part_medians
        running = attack(server)
        try:
            started, spent = time.monotonic(), cpu_seconds(server.proc.pid)
            during = server.median_seconds(required=False)
            cores = (cpu_seconds(server.proc.pid) - spent) / (time.monotonic() - started)
            failed = server.failed
            slowest = max(server.samples, default=float("nan"))
            parts = [part / idle for part, idle in zip(server.part_medians, idle_parts)]
        finally:
            running.stop()
    finally:
        server.stop()
    return {"idle": idle, "during": during, "ratio": during / idle, "parts": parts,
            "idle_parts": idle_parts,
            "failed": failed, "slowest": slowest, "cores": cores,
            "reopened": getattr(running, "reopened", None), "note": getattr(running, "note", ""),
            "show_slowest": getattr(running, "show_slowest", False)}


def run_case(name, attack, files=None, split=False, settings="", cores=None,
             show_failed=False):
    """Times the other user on an idle server and during |attack|
    (measure_case) and prints the ratio; with |split|, the login's and the
    read's ratios too; with |show_failed|, the failed tries even when none
    failed."""
    if not any(part in name for part in ONLY.split(",")):
        return
    m = measure_case(attack, files, settings, cores)
    ratio, parts, note = m["ratio"], m["parts"], m["note"]
    if split:
        note = ("  [login %.2fx (goal <= %.0fx)%s; first read after it %.2fx; read on the "
                "logged-in connection %.2fx (goal <= %.0fx)%s; idle %.2f, %.2f, %.2f ms]%s" % (
                    parts[0], LOGIN_GOAL, "" if parts[0] <= LOGIN_GOAL else " MISSED", parts[1],
                    parts[2], READ_GOAL, "" if parts[2] <= READ_GOAL else " MISSED",
                    *(part * 1000 for part in m["idle_parts"]), note))
    if m["show_slowest"]:
        note = "  [slowest %.1f ms]%s" % (m["slowest"] * 1000, note)
    print("%-46s idle %7.1f ms  attacked %7.1f ms  ratio %5.2fx  (goal <= %.0fx)%s  "
          "[server %.1f cores]%s%s" % (
              name, m["idle"] * 1000, m["during"] * 1000, ratio, GOAL,
              "" if ratio <= GOAL else "  MISSED", m["cores"],
              "" if m["reopened"] is None else "  [%d connections opened again]" % m["reopened"],
              note)
          + ("  [%d of %d logins plus reads FAILED]" % (m["failed"], SAMPLES)
             if m["failed"] else
             "  [0 of %d logins plus reads failed]" % SAMPLES if show_failed else ""),
          flush=True)


def main():
    if VICTIM_CORES:
        os.sched_setaffinity(0, core_set(VICTIM_CORES))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), str(NOTES)], check=True)
    print("another user's login plus a note read (%d-note .qbd), median of %d" % (NOTES, SAMPLES))
    run_case("15 trickled uploads of one user", uploads)
    run_case("a trickled 270 MiB body (262 MiB at once)", large_body)
    run_case("4,100 connections sending one byte", lambda s: Flood(s.port, 4100))
    run_case("300 one-byte connections, file limit 256", lambda s: Flood(s.port, 300), files=256)
    run_case("%d trees of one user outstanding, %d copies" % (OUTSTANDING, COPIES), outstanding)
    run_case("4,300 partial heads from one address",
             lambda s: TlsFlood(s.port, 4300, b"POST /login HTTP/1.1\r\n"))
    run_case("4,400 idle anonymous beside a logged-in idle", lambda s: IdleFloodBeside(s, 4400))
    run_case("20 parked peers resetting during uploads", ParkedResets)
    run_case("one user's login replayed, 50 logins a write", ReplayedLogins)
    run_case("%d connections reading notes of %d anchors" % (ANCHOR_COPIES, ANCHORS),
             AnchorReads)
    anchor_documents_memory()
    run_case("one user's 4,096 from 249 addresses, 220/s new",
             lambda s: UserFlood(s, 4096, MANY_ADDRESSES, rate=220), files=16384)
    run_case("one user's 4,096 from 8 addresses, 220/s new",
             lambda s: UserFlood(s, 4096, MANY_ADDRESSES[:8], rate=220), files=16384)
    run_case("118 places: 59 trees, 318 reopened of one user",
             lambda s: Together(lambda: KeptRequests(s, tree_requests(s, 59), ATTACK_PROCESSES,
                                                     "trees"),
                                lambda: UserFlood(s, 318, MANY_ADDRESSES, reopen=True)),
             files=600)
    run_case("%d gzip bodies of 16 MiB to /document/tree" % GZIP_BODIES,
             lambda s: gzip_bodies(s, "/document/tree"))
    run_case("%d gzip bodies of 16 MiB to /document/note" % GZIP_BODIES,
             lambda s: gzip_bodies(s, "/document/note"))
    run_case("logins replayed from 249 addresses", replayed_logins_many, split=True)
    run_case("failed logins, 60 KB names, 1,000 from 4 addr.", long_name_logins, split=True)
    run_case("hello bursts of %d from %d processes" % (HELLO_BURST, ATTACK_PROCESSES), HelloFlood)


if __name__ == "__main__":
    main()
