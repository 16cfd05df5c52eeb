"""The Python part of room_bench.sh: attacks on the room that bodies and
replies take, each beside another user's probe (a new TLS connection,
"/login", then one read or write of its own document), timed on an idle
server and during the attack on the same server. For each probe it prints
the ratio of the medians (goal <= 3x), the slowest try during the attack
(goal <= 5 s) and the statuses of the tries (goal: all 200); case 4 times a
probe every 0.5 s while one user's loads run, case 5 prints an honest
upload's status. A case that cannot run says so, and the next one runs.

Arguments: the server program, qb_make_document, a work folder.
Environment: as attack_connections_bench.py's (SAMPLES, SPACING,
SERVER_CORES, VICTIM_CORES, ONLY), and SCALE (the attacks' sizes but case4's, 1),
TRICKLE_RATE (bytes a second of each trickled body, 1536), READ_RATE (bytes
a second of each slow reader, 3072), READERS (slow readers of each reader
account in cases 1 and 2, 4), HELD_ACCOUNTS (8), HELD_BODIES (64 each),
HELD_SENT (the share of a held body sent at once, 0.5), LOAD_SECONDS (60),
LOADERS (4), BOUND_MIB (100), TURN_RUNS_KIB (400), VICTIM_RUNS_KIB (1000)."""

import http.client
import json
import multiprocessing
import os
import queue
import re
import resource
import select
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_connections_bench import (  # noqa: E402
    CONTEXT, MAKE_DOCUMENT, MIB, SAMPLES, SERVER_CORES, SPACING, VICTIM, VICTIM_HASH, VICTIM_CORES,
    WORK, Server, core_set, cpu_seconds, pin_attack)
from attack_turns_bench import (  # noqa: E402
    ATTACKER, Interrupted, api_of, attempt, head, on_sigterm, selected, words)
from bench_api import Api, fail, user_api  # noqa: E402

SCALE = float(os.environ.get("SCALE", "1"))
TRICKLE_RATE = int(os.environ.get("TRICKLE_RATE", "1536"))
READ_RATE = int(os.environ.get("READ_RATE", "3072"))
READERS = int(os.environ.get("READERS", "4"))
HELD_ACCOUNTS = int(os.environ.get("HELD_ACCOUNTS", "8"))
HELD_BODIES = int(os.environ.get("HELD_BODIES", "64"))
HELD_SENT = float(os.environ.get("HELD_SENT", "0.5"))
LOAD_SECONDS = float(os.environ.get("LOAD_SECONDS", "60"))
LOADERS = int(os.environ.get("LOADERS", "4"))
BOUND_MIB = int(os.environ.get("BOUND_MIB", "100"))
TURN_RUNS_KIB = int(os.environ.get("TURN_RUNS_KIB", "400"))
VICTIM_RUNS_KIB = int(os.environ.get("VICTIM_RUNS_KIB", "1000"))
GIB = 1 << 30
KIB = 1 << 10
RATIO_GOAL = 3.0
TRY_GOAL = 5.0
# The attack's thread sends and reads this often.
TICK = 0.25


def scaled(size):
    return max(4 * KIB, int(size * SCALE))


def text_of(size, seed=7):
    """|size| bytes of prose-like text (a block of words repeated: fast to
    make at 100 MiB)."""
    block = words(64 * KIB, seed) + " "
    return (block * (size // len(block) + 1))[:size]


class NoteText:
    """A note of a stored document and the HTML that writes |size| bytes of
    text into it (its own HTML with the text in place of its first text)."""

    def __init__(self, api, doc, note):
        self.selector = {"id": doc, "password": "", "note": note}
        self.html = api.call("/document/note", self.selector).decode()

    def body(self, text):
        html = re.sub(r"(<DD>\s*)[^<]*", lambda m: m.group(1) + text, self.html, count=1)
        return json.dumps(dict(self.selector, data=html)).encode()

    def write(self, api, size, seed=7):
        text = text_of(size, seed)
        api.call("/document/note/write", self.body(text))
        if text[-64:] not in api.call("/document/note", self.selector).decode():
            fail("a note of %d bytes was not written" % size)


def own_document(api, name, path=None):
    """A copy of |path| (the run's NOTES-note ".qbd") stored by |api|'s
    user: (its id, the id of a note of it)."""
    doc = api.store(name, path or os.path.join(WORK, "doc.qbd"))
    notes = api.tree(doc)["notes"]
    return doc, notes[min(1, len(notes) - 1)]["id"]


def victim_api(port):
    api = Api(port)
    api.login(VICTIM, VICTIM_HASH)
    return api


# The probes: (name, path, a function of the try's number giving the body).


def read_probe(name, api, doc, note):
    body = json.dumps({"id": doc, "password": "", "note": note}).encode()
    return (name, "/document/note", lambda i: body)


def write_probe(name, api, size):
    """Writes of |size| bytes of text into a note of a document of the
    victim's own, each try's text its own."""
    doc, note = own_document(api, "%s.qbd" % name.replace(" ", "_"))
    target = NoteText(api, doc, note)
    texts = [text_of(size, seed) for seed in (1, 2)]
    return (name, "/document/note/write", lambda i: target.body(texts[i % 2]))


def request_status(api, path, body):
    """The status of |body| sent to |path| with |api|'s session on its
    connection, or the error's name (the connection is closed then: the
    next request opens another)."""
    try:
        api.conn.request("POST", path, body, {"Auth": "session=" + api.session})
        reply = api.conn.getresponse()
        reply.read()
        return reply.status
    except (OSError, http.client.HTTPException) as e:
        api.conn.close()
        return type(e).__name__


def probe_try(port, path, body):
    """One try: a new TLS connection, the victim's "/login", then |body| to
    |path|. (status, seconds); the status is the login's failure, or the
    error's name."""
    start = time.monotonic()
    api = Api(port)
    try:
        try:
            api.login(VICTIM, VICTIM_HASH)
        except SystemExit as e:  # bench_api's fail()
            return str(e).rsplit(" ", 1)[-1] + " (login)", time.monotonic() - start
        return request_status(api, path, body), time.monotonic() - start
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__, time.monotonic() - start
    finally:
        api.conn.close()


def sample(port, probes, count, period=None):
    """|count| tries of each probe in turn, SPACING s apart, or (with
    |period|) one every |period| s: a list of (status, seconds) per
    probe."""
    results = [[] for _ in probes]
    next_try = time.monotonic()
    for i in range(count):
        for probe, out in zip(probes, results):
            if period is None:
                time.sleep(SPACING)
            else:
                next_try += period
                time.sleep(max(0, next_try - time.monotonic()))
            out.append(probe_try(port, probe[1], probe[2](i)))
    return results


def statuses_text(tries):
    counts = {}
    for status, _ in tries:
        counts[status] = counts.get(status, 0) + 1
    return ", ".join("%s x%d" % kv for kv in sorted(counts.items(), key=str))


def median_ok(tries):
    """The median seconds of the tries answered 200 (NaN if none)."""
    good = [s for status, s in tries if status == 200]
    return statistics.median(good) if good else float("nan")


def print_probe(case, name, idle, during, note):
    idle_ms, during_ms = median_ok(idle) * 1000, median_ok(during) * 1000
    ratio = during_ms / idle_ms
    slowest = max(s for _, s in during)
    all_ok = all(status == 200 for status, _ in during)
    print("%s | %s: idle %.1f ms, attacked %.1f ms: ratio %.2fx (goal <= %.0fx)%s; slowest try "
          "%.2f s (goal <= %.0f s)%s; statuses %s (goal all 200)%s%s" % (
              case, name, idle_ms, during_ms, ratio, RATIO_GOAL,
              "" if ratio <= RATIO_GOAL else " MISSED", slowest, TRY_GOAL,
              "" if slowest <= TRY_GOAL else " MISSED", statuses_text(during),
              "" if all_ok else " MISSED", note), flush=True)


def attack_tls(port, rcvbuf=None):
    """A TLS connection from ATTACKER, its receive buffer |rcvbuf| bytes
    when given (set before the connection, so the window stays small)."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(60)
        raw.bind((ATTACKER, 0))
        raw.connect(("127.0.0.1", port))
        return CONTEXT.wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


class Ended(Exception):
    """The server answered or closed an attack's connection."""


def reply_status(tls):
    """The status of a reply whose bytes are waiting on |tls|, or None when
    only TLS records with no data were there; Ended if it was closed."""
    tls.settimeout(0)
    try:
        data = tls.recv(4096)
    except (ssl.SSLWantReadError, BlockingIOError):
        return None
    finally:
        tls.settimeout(60)
    if not data:
        raise Ended("closed")
    match = re.match(rb"HTTP/1\.1 (\d+)", data)
    raise Ended(match.group(1).decode() if match else "bytes")


def ready_for(tls):
    """(readable, writable) of |tls|'s socket now."""
    poll = select.poll()
    poll.register(tls, select.POLLIN | select.POLLOUT)
    events = poll.poll(0)
    mask = events[0][1] if events else 0
    return bool(mask & (select.POLLIN | select.POLLHUP | select.POLLERR)), bool(
        mask & select.POLLOUT)


class Held:
    """A |method| head of a body of |size| declared bytes to |path| with
    |session|, |start| sent at once, then TRICKLE_RATE a second; it never
    sends its last bytes. Opened |delay| s after the one before it."""

    def __init__(self, port, method, path, session, size, start, delay=0):
        self.port, self.size, self.start, self.delay = port, size, start, delay
        self.head = ("%s %s HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: %d\r\n\r\n" % (
            method, path, session, size)).encode()
        self.tls = None

    def open(self):
        self.tls = attack_tls(self.port)
        self.tls.sendall(self.head)
        self.tls.sendall(self.start)
        self.left = self.size - len(self.start)

    def tick(self, piece):
        readable, writable = ready_for(self.tls)
        if readable:
            reply_status(self.tls)
        if writable and self.left > piece:
            self.tls.sendall(b" " * piece)
            self.left -= piece
        return 0


class SlowReader:
    """|request| on a connection with a small receive window, its reply read
    at READ_RATE a second, then sent again."""

    def __init__(self, port, request):
        self.port, self.request = port, request
        self.tls = None
        self.status = None  # of the first reply's head
        self.delay = 0

    def open(self):
        self.tls = attack_tls(self.port, rcvbuf=16 * KIB)
        self.tls.sendall(self.request)
        self.head, self.left = bytearray(), None

    def tick(self, budget):
        """Reads up to |budget| bytes; the bytes read."""
        self.tls.settimeout(0)
        got = 0
        try:
            while got < budget:
                data = self.tls.recv(min(budget - got, 16 * KIB))
                if not data:
                    raise Ended("closed")
                got += len(data)
                self.feed(data)
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        finally:
            self.tls.settimeout(60)
        return got

    def feed(self, data):
        if self.left is None:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return
            status = self.head.split(b" ", 2)[1].decode()
            if status != "200":
                raise Ended(status)
            self.status = status
            length = re.search(rb"\r\ncontent-length: *(\d+)", bytes(self.head[:end]),
                               re.IGNORECASE)
            self.left = int(length.group(1)) - (len(self.head) - end - 4)
        else:
            self.left -= len(data)
        if self.left <= 0:
            self.tls.settimeout(60)
            self.tls.sendall(self.request)
            self.head, self.left = bytearray(), None


class Attack:
    """Held bodies and slow readers driven by one thread, each TICK s; a
    connection the server answers or closes is counted and opened again
    (by a thread of its own) 2 s later. Ready once each is open and each
    reader's reply has begun."""

    def __init__(self, conns):
        self.conns = conns
        self.ended, self.reopened, self.read = {}, 0, 0
        self.lock = threading.Lock()  # guards live and ended
        self.live = []
        self.stopped = threading.Event()
        self.again = queue.Queue()
        self.threads = [threading.Thread(target=self.run), threading.Thread(target=self.reopen)]
        for t in self.threads:
            t.start()
        for conn in conns:
            time.sleep(conn.delay)
            conn.open()
            with self.lock:
                self.live.append(conn)
        readers = [c for c in conns if isinstance(c, SlowReader)]
        deadline = time.monotonic() + 300
        while any(r.status is None for r in readers) and not self.ended:
            if time.monotonic() > deadline:
                fail("the slow readers' replies did not start")
            time.sleep(0.1)

    def run(self):
        piece = max(1, int(TRICKLE_RATE * TICK))
        budget = max(1, int(READ_RATE * TICK))
        while not self.stopped.wait(TICK):
            with self.lock:
                live = list(self.live)
            for conn in live:
                try:
                    self.read += conn.tick(budget if isinstance(conn, SlowReader) else piece)
                except (OSError, ValueError, Ended) as e:
                    self.end(conn, str(e) if isinstance(e, Ended) else type(e).__name__)

    def end(self, conn, why):
        with self.lock:
            self.live.remove(conn)
            self.ended[why] = self.ended.get(why, 0) + 1
        conn.tls.close()
        self.again.put((time.monotonic() + 2, conn))

    def reopen(self):
        while not self.stopped.is_set():
            try:
                due, conn = self.again.get(timeout=0.2)
            except queue.Empty:
                continue
            if self.stopped.wait(max(0, due - time.monotonic())):
                return
            try:
                conn.open()
            except OSError:
                self.again.put((time.monotonic() + 2, conn))
                continue
            with self.lock:
                self.live.append(conn)
                self.reopened += 1

    def stop(self):
        self.stopped.set()
        for t in self.threads:
            t.join()
        for conn in self.conns:
            if conn.tls is not None:
                conn.tls.close()
        ended = ", ".join("%s x%d" % kv for kv in sorted(self.ended.items()))
        return "  [attack: %d connections; ended by the server: %s; %d opened again; " \
               "readers took %.1f MiB]" % (len(self.conns), ended or "none", self.reopened,
                                           self.read / MIB)


def attack_main(conns, pipe):
    """An attack's own process (on ATTACK_CORES): Attack(|conns|), "ready"
    on |pipe|, then at the word its note (or why it could not run)."""
    pin_attack()
    try:
        attack = Attack(conns)
    except (Exception, SystemExit) as e:
        pipe.send("could not start: %s" % (str(e) or type(e).__name__))
        return
    pipe.send("ready")
    pipe.recv()
    pipe.send(attack.stop())


class AttackProcess:
    """Attack(|conns|) in a process of its own, so that its work does not
    hold this one's interpreter while the probes are timed."""

    def __init__(self, conns):
        self.pipe, child = multiprocessing.Pipe()
        self.proc = multiprocessing.Process(target=attack_main, args=(conns, child), daemon=True)
        self.proc.start()
        word = self.pipe.recv()
        if word != "ready":
            self.proc.join()
            fail(word)

    def stop(self):
        self.pipe.send("stop")
        self.note = self.pipe.recv()
        self.proc.join()
        return self.note


def accounts(server, prefix, count):
    admin = api_of(server)
    apis = [user_api(admin, server.port, "%s%d" % (prefix, i)) for i in range(count)]
    admin.conn.close()
    return apis


def upload_heads(server, api, sizes, start=0):
    """Held uploads of |sizes| bytes by |api|'s user, each to a document of
    its own."""
    held = []
    for size in sizes:
        doc = json.loads(api.call("/document/create", {
            "name": "up%d.qbd" % size, "uid": "up%d-%s" % (size, api.session[:8]),
            "title": "up"}))["id"]
        held.append(Held(server.port, "PUT", "/document/upload/%d" % doc, api.session, size,
                         b"\0" * start))
    return held


def made_note(api, note_bytes):
    """A document of |api|'s user, made by qb_make_document with one note of
    |note_bytes| letters (more than one note write may carry): (its id, the
    note's id)."""
    path = os.path.join(WORK, "large%s.qbd" % api.session[:8])
    subprocess.run([MAKE_DOCUMENT, "--bomb", path, str(note_bytes)], check=True)
    doc = api.store(os.path.basename(path), path)
    os.remove(path)
    return doc, api.tree(doc)["notes"][0]["id"]


def slow_readers(server, api, note_bytes, count, made=False):
    """|count| slow readers of a note of |note_bytes| bytes in a document of
    |api|'s user (|made|: in a document made as a file, not written)."""
    if made:
        doc, note = made_note(api, note_bytes)
    else:
        doc, note = own_document(api, "read%s.qbd" % api.session[:8])
        NoteText(api, doc, note).write(api, note_bytes)
    body = json.dumps({"id": doc, "password": "", "note": note}).encode()
    return [SlowReader(server.port, head("/document/note", api.session, len(body)) + body)
            for _ in range(count)]


def held_note_writes(server, api, count, size):
    """|count| held "/document/note/write" bodies of |size| bytes by |api|'s
    user, HELD_SENT of each sent at once."""
    doc, note = own_document(api, "held%s.qbd" % api.session[:8])
    start = b'{"id":%d,"password":"","note":"%s","data":"' % (doc, note.encode())
    sent = max(len(start), int(size * HELD_SENT))
    return [Held(server.port, "POST", "/document/note/write", api.session, size,
                 start + b" " * (sent - len(start))) for _ in range(count)]


def case1_conns(server):
    """Each of 2 accounts: a 1 GiB and a 0.75 GiB upload head trickled from
    the start; each of 2 other accounts: READERS slow readers of a 7 MiB
    note."""
    conns = []
    for api in accounts(server, "body", 2):
        conns += upload_heads(server, api, [scaled(GIB), scaled(3 * GIB // 4)])
    for api in accounts(server, "reader", 2):
        conns += slow_readers(server, api, scaled(7 * MIB), READERS)
    return conns


def case2_conns(server):
    conns = case1_conns(server)
    for api in accounts(server, "holder", HELD_ACCOUNTS):
        conns += held_note_writes(server, api, HELD_BODIES, scaled(MIB))
    return conns


def case3_conns(server):
    reader = accounts(server, "reader", 1)[0]
    conns = slow_readers(server, reader, scaled(100 * MIB), 10, made=True)
    for api in accounts(server, "body", 3):
        conns += upload_heads(server, api, [scaled(GIB)])
    return conns


def room_case(name, make_probes, make_conns):
    """The probes idle (SAMPLES tries each) and during the attack of the
    connections |make_conns|(server) on the same server, printed."""
    if not selected(name):
        return
    server = Server()
    try:
        victim = victim_api(server.port)
        probes = make_probes(victim)
        victim.conn.close()
        sample(server.port, probes, 1)  # warms up
        idle = sample(server.port, probes, SAMPLES)
        attack = AttackProcess(make_conns(server))
        try:
            started, spent = time.monotonic(), cpu_seconds(server.proc.pid)
            during = sample(server.port, probes, SAMPLES)
            cores = (cpu_seconds(server.proc.pid) - spent) / (time.monotonic() - started)
        finally:
            note = attack.stop()
        if server.proc.poll() is not None:
            fail("the server died")
    finally:
        server.stop()
    for probe, before, after in zip(probes, idle, during):
        print_probe(name, probe[0], before, after,
                    "  [server %.1f cores]%s" % (cores, note))


def case1_probes(victim):
    doc, note = own_document(victim, "victim1.qbd")
    NoteText(victim, doc, note).write(victim, 3 * MIB // 2)
    return [read_probe("read of a 1.5 MiB note", victim, doc, note)]


def case2_probes(victim):
    return [write_probe("128 KiB note write", victim, 128 * KIB),
            write_probe("512 KiB note write", victim, 512 * KIB)]


def case3_probes(victim):
    return [write_probe("2 MiB note write", victim, 2 * MIB)]


def make_runs(kib):
    path = os.path.join(WORK, "runs%d.qbd" % kib)
    if not os.path.exists(path):
        subprocess.run([MAKE_DOCUMENT, "--runs", path, str(kib * KIB)], check=True)
    return path


def keep_loading(api, docs, turn, statuses, lock, stop):
    """One of the loader's connections: "/document/tree" on each of |docs|
    in turn, again and again."""
    while not stop.is_set():
        with lock:
            doc = docs[turn[0] % len(docs)]
            turn[0] += 1
        status = api.status("/document/tree", {"id": doc, "password": ""})
        with lock:
            statuses[status] = statuses.get(status, 0) + 1


def loads_case(name, victim_path):
    """One user keeps LOADERS loads going over 16 documents of
    TURN_RUNS_KIB KiB of runs (each far more once loaded than a sixteenth of
    the bound) while the victim's probe reads its own document every 0.5 s
    for LOAD_SECONDS."""
    if not selected(name):
        return
    server = Server(settings="[Service]\nMaxOpenDocumentBytes=%d\n" % (BOUND_MIB * MIB))
    try:
        loader = accounts(server, "loader", 1)[0]
        turns = make_runs(TURN_RUNS_KIB)
        docs = [loader.store("turn%d.qbd" % i, turns) for i in range(16)]
        victim = victim_api(server.port)
        doc, _ = own_document(victim, "victim.qbd", victim_path)
        note = victim.tree(doc)["notes"][0]["id"]
        probes = [read_probe(name, victim, doc, note)]
        victim.conn.close()
        sample(server.port, probes, 1)
        idle = sample(server.port, probes, SAMPLES)[0]
        apis = [loader] + [Api(server.port) for _ in range(LOADERS - 1)]
        for api in apis[1:]:
            api.session = loader.session
        statuses, lock, turn, stop = {}, threading.Lock(), [0], threading.Event()
        threads = [threading.Thread(target=keep_loading, args=(api, docs, turn, statuses, lock,
                                                               stop)) for api in apis]
        for t in threads:
            t.start()
        try:
            during = sample(server.port, probes, int(LOAD_SECONDS / 0.5), period=0.5)[0]
        finally:
            stop.set()
            for t in threads:
                t.join()
    finally:
        server.stop()
    print_probe(name, "connect, login, note read every 0.5 s", idle, during,
                "  [the loads answered %s]" % ", ".join(
                    "%d x%d" % kv for kv in sorted(statuses.items())))


def honest_upload(port, session, doc, size):
    """An upload of |size| bytes sent at full speed: (status, seconds)."""
    started = time.monotonic()
    tls = CONTEXT.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=600))
    chunk = b"\0" * MIB
    try:
        tls.sendall(b"PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\n"
                    b"Content-Length: %d\r\n\r\n" % (doc, session.encode(), size))
        left = size
        while left > 0:
            tls.sendall(chunk[:min(left, MIB)])
            left -= MIB
    except OSError:
        pass  # refused before the end: its answer may be there
    try:
        data = bytearray()
        while b"\r\n" not in data:
            piece = tls.recv(4096)
            if not piece:
                raise ConnectionError("closed")
            data += piece
        status = data.split(b" ", 2)[1].decode()
    except (OSError, ConnectionError) as e:
        status = "no answer (%s)" % type(e).__name__
    tls.close()
    return status, time.monotonic() - started


def upload_case(name):
    """A user's honest upload of 1 GiB at full speed beside another user's
    0.75 GiB body trickled and, 2 s later, a 1 GiB head in line, trickled
    too."""
    if not selected(name):
        return
    server = Server()
    try:
        attacker, honest = accounts(server, "body", 1)[0], accounts(server, "honest", 1)[0]
        conns = upload_heads(server, attacker, [scaled(3 * GIB // 4), scaled(GIB)])
        conns[1].delay = 2
        doc = json.loads(honest.call("/document/create", {
            "name": "honest.qbd", "uid": "honest", "title": "honest"}))["id"]
        attack = AttackProcess(conns)
        try:
            time.sleep(2)
            status, seconds = honest_upload(server.port, honest.session, doc, scaled(GIB))
        finally:
            note = attack.stop()
        if server.proc.poll() is not None:
            fail("the server died")
    finally:
        server.stop()
    print("%s | status %s after %.1f s (goal 201: what the route answers)%s%s" % (
        name, status, seconds, "" if status == "201" else " MISSED", note), flush=True)


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    if VICTIM_CORES:
        os.sched_setaffinity(0, core_set(VICTIM_CORES))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), "1000"], check=True)
    print("another user's probe (a new TLS connection, /login, one request), attacked "
          "median / idle median, %d tries each; SCALE %g; server cores %s" % (
              SAMPLES, SCALE, SERVER_CORES or "any"), flush=True)
    cases = [
        ("case1 trickled bodies and slow readers", case1_probes, case1_conns),
        ("case2 as case1 plus %d x %d held bodies" % (HELD_ACCOUNTS, HELD_BODIES), case2_probes,
         case2_conns),
        ("case3 10 slow readers of a large note, 3 held large bodies", case3_probes,
         case3_conns)]
    for name, probes, conns in cases:
        attempt(name, lambda: room_case(name, probes, conns))
    small = os.path.join(WORK, "doc.qbd")
    runs = make_runs(VICTIM_RUNS_KIB)
    for what, path in (("small document", small), ("note of runs", runs)):
        name = "case4 %d loads over 16 documents, victim's %s" % (LOADERS, what)
        attempt(name, lambda: loads_case(name, path))
    name = "case5 honest upload beside a slow body and a head in line"
    attempt(name, lambda: upload_case(name))


if __name__ == "__main__":
    try:
        main()
    except Interrupted:
        sys.exit("interrupted")
