"""The Python part of honest_clients_bench.sh: honest clients on slow links,
beside another user's large body, slow readers, the server's memory under
many slow readers, and the attacks that must still be held off. Each figure
is printed beside its goal, PASS or MISS before it ("--" for a figure
without a goal of its own). A case that cannot run says so and the next one
runs.

Paced clients speak TLS through memory BIOs over a raw non-blocking socket,
so the bytes counted and paced are the wire's (what an SSLSocket reads
ahead is not): a sender puts out at most its rate's bytes every TICK, a
reader takes at most its rate's bytes off a small receive buffer.

Arguments: the server program, qb_make_document, a work folder (those of
attack_connections_bench.py, whose Server this uses).
Environment: CASES (the cases to run, e.g. "1,3"; all by default), BODY_GAP
(the server's body gap in seconds, 30: the windows of the goals),
READ_WINDOWS (4), WRITES (3), IDLE_WRITES (5), READERS (200), BIG_READERS
(150), MEMORY_SECONDS (120), IDLE_READS (1000), GZIP_WIRE_KIB (650),
OPEN_DOCUMENT_MIB (100), BODY_BUDGET_MIB (256), and those of
attack_connections_bench.py and attack_turns_bench.py that their cases use
(SAMPLES, SPACING, SERVER_CORES, STALL_SECONDS, UPLOAD_MIB)."""

import base64
import ctypes
import gzip
import hashlib
import http.client
import json
import multiprocessing
import os
import queue
import random
import re
import resource
import select
import signal
import socket
import ssl
import statistics
import string
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_connections_bench import (  # noqa: E402
    CONTEXT, MAKE_DOCUMENT, MIB, SAMPLES, VICTIM, VICTIM_HASH, WORK, Server, measure_case,
    status_bytes)
from attack_turns_bench import (  # noqa: E402
    STALL_SECONDS, UPLOAD_MIB, TrickledBodies, api_of, server_closed, server_end_states,
    side_by_side_upload_results, stalled_download_figures, words)
from bench_api import Api  # noqa: E402

KIB = 1024
CASES = os.environ.get("CASES", "1,2,3,4,5")
BODY_GAP = float(os.environ.get("BODY_GAP", "30"))
READ_WINDOWS = int(os.environ.get("READ_WINDOWS", "4"))
WRITES = int(os.environ.get("WRITES", "3"))
IDLE_WRITES = int(os.environ.get("IDLE_WRITES", "5"))
READERS = int(os.environ.get("READERS", "200"))
BIG_READERS = int(os.environ.get("BIG_READERS", "150"))
MEMORY_SECONDS = float(os.environ.get("MEMORY_SECONDS", "120"))
IDLE_READS = int(os.environ.get("IDLE_READS", "1000"))
GZIP_WIRE_KIB = int(os.environ.get("GZIP_WIRE_KIB", "650"))
OPEN_DOCUMENT_MIB = int(os.environ.get("OPEN_DOCUMENT_MIB", "100"))
BODY_BUDGET_MIB = int(os.environ.get("BODY_BUDGET_MIB", "256"))
# A paced client's step, and the most a sender may put out at once (its
# rate's bytes over BURST seconds): a slow link does not catch up. A reader
# may take a second's bytes at once: a small receive buffer fills in lumps
# (the window opens again only once half of it is free), and the reader
# reads what is there each second, as the server's pace is meant to allow.
TICK = 0.1
BURST = 0.2
READ_BURST = 1.0
# A reader's rate is measured over this many seconds at least.
MIN_RATE_SECONDS = 5
# Text of the notes written: words of letters apart by blanks.
TEXT_BLOCK = words(64 * KIB).encode()
NOTE_WRITE = "/document/note/write"
PR_SET_PDEATHSIG = 1


class Interrupted(BaseException):
    """SIGTERM: the run ends, each case's servers and clients stopped on the
    way out."""


def on_sigterm(signum, frame):
    raise Interrupted()


def verdict(ok):
    return "PASS" if ok else "MISS"


def report(mark, name, figure, goal=None):
    """One printed figure: its mark (PASS, MISS or "--"), what it is, the
    figure and its goal."""
    print("%-4s %-56s %s%s" % (mark, name, figure, "" if goal is None else "  (goal: %s)" % goal),
          flush=True)


def kib_s(rate):
    return "%.1f KiB/s" % (rate / KIB) if rate >= 10 * KIB else "%.2f KiB/s" % (rate / KIB)


# ---------------------------------------------------------------------------
# Users, notes and bodies.

class User:
    """A user of the server with a copy of the stored ".qbd" of its own, a
    note of it and that note's HTML; made by "admin" unless |create| is
    false (the Server's VICTIM)."""

    def __init__(self, server, name, user_hash=None, create=True):
        self.port = server.port
        if user_hash is None:
            user_hash = hashlib.sha256(("%s:%s password" % (name, name)).encode()).hexdigest()
        if create:
            admin = api_of(server)
            admin.call("/user/create", {"user": name, "hash": user_hash})
            admin.conn.close()
        api = Api(server.port)
        self.session = api.login(name, user_hash)
        self.doc = api.store(name + ".qbd", os.path.join(WORK, "doc.qbd"))
        self.note = api.tree(self.doc)["notes"][1]["id"]
        self.selector = {"id": self.doc, "password": "", "note": self.note}
        self.html = api.call("/document/note", self.selector).decode()
        api.conn.close()

    def api(self):
        api = Api(self.port)
        api.session = self.session
        return api

    def html_parts(self):
        """The note's HTML before and after its text."""
        before, after = re.sub(r"(<DD>\s*)[^<]*", lambda m: m.group(1) + "\0", self.html,
                               count=1).split("\0")
        return before, after

    def note_write_body(self, size, text=TEXT_BLOCK):
        """A "/document/note/write" body of |size| bytes: the note's HTML
        whose text is |text| again and again."""
        before, after = self.html_parts()
        start = json.dumps(dict(self.selector, data=""))[:-2] + json.dumps(before)[1:-1]
        start = start.encode()
        end = (json.dumps(after)[1:-1] + '"}').encode()
        return Body(start, size - len(start) - len(end), text, end)

    def write_note(self, reply_bytes):
        """Writes the note with as much text as makes its "/document/note"
        reply about |reply_bytes| long; the reply's length."""
        api = self.api()
        overhead = len(self.html) - len(re.search(r"<DD>\s*([^<]*)", self.html).group(1))
        body = self.note_write_body(0)
        body = self.note_write_body(reply_bytes - overhead + len(body.start) + len(body.end))
        api.call(NOTE_WRITE, body.read(body.length))
        api.conn.request("POST", "/document/note", json.dumps(self.selector),
                         {"Auth": "session=" + self.session})
        reply = api.conn.getresponse()
        length = len(reply.read())
        api.conn.close()
        if reply.status != 200:
            raise RuntimeError("the written note's read answered %d" % reply.status)
        return length

    def request(self, path, length=None, extra=""):
        """A request head of this user: |length| bytes of body, else chunked."""
        framing = ("Content-Length: %d\r\n" % length if length is not None else
                   "Transfer-Encoding: chunked\r\n")
        return ("POST %s HTTP/1.1\r\nAuth: session=%s\r\n%s%s\r\n"
                % (path, self.session, extra, framing)).encode()


class Body:
    """A request body made as it is sent: |start|, |fill| bytes of |text|
    again and again, |end|."""

    def __init__(self, start, fill=0, text=b" ", end=b""):
        self.start, self.fill, self.text, self.end = start, max(fill, 0), text, end
        self.length = len(start) + self.fill + len(end)
        self.position = 0

    def read(self, size):
        out = []
        filled = len(self.start) + self.fill
        while size > 0 and self.position < self.length:
            if self.position < len(self.start):
                piece = self.start[self.position:self.position + size]
            elif self.position < filled:
                offset = (self.position - len(self.start)) % len(self.text)
                piece = self.text[offset:offset + min(size, filled - self.position)]
            else:
                offset = self.position - filled
                piece = self.end[offset:offset + size]
            out.append(piece)
            self.position += len(piece)
            size -= len(piece)
        return b"".join(out)


class Chunked:
    """|body| sent chunked, in chunks of |piece| bytes."""

    length = None

    def __init__(self, body, piece=64 * KIB):
        self.body, self.piece = body, piece
        self.pending = b""
        self.done = False

    def read(self, size):
        while len(self.pending) < size and not self.done:
            data = self.body.read(self.piece)
            self.pending += b"%x\r\n%s\r\n" % (len(data), data) if data else b"0\r\n\r\n"
            self.done = not data
        out, self.pending = self.pending[:size], self.pending[size:]
        return out


def phrase_text(size, phrases, seed=11):
    """|size| bytes of sentences drawn from |phrases| phrases of random
    words: text that compresses the more, the fewer the phrases."""
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(2, 9)))
                  for _ in range(2000)]
    drawn = [" ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 8)))
             for _ in range(phrases)]
    parts, total = [], 0
    while total < size:
        parts.append(rng.choice(drawn))
        total += len(parts[-1]) + 2
    return ". ".join(parts)[:size].encode()


def gzip_note_write(user, size, wire):
    """A gzip-coded "/document/note/write" body that inflates to |size|
    bytes and is about |wire| bytes coded: its text's phrases are as many
    as make it so."""
    low, high = 20, 20000
    while high - low > 1:
        middle = (low + high) // 2
        if len(gzip.compress(phrase_text(size, middle), 6)) < wire:
            low = middle
        else:
            high = middle
    body = user.note_write_body(size, phrase_text(size, low))
    return Body(gzip.compress(body.read(body.length), 6))


def attachment_body(user, size):
    """A "/document/note/attachment/create" body of |size| random bytes
    (a picture) in base64."""
    data = random.Random(3).randbytes(size)
    return Body(json.dumps(dict(
        user.selector, pos=0, title="picture.jpg", created=1700000000, size=size,
        hash=hashlib.sha1(data).hexdigest(), data=base64.b64encode(data).decode())).encode())


# ---------------------------------------------------------------------------
# Paced TLS clients.

class Reply:
    """An HTTP reply read as it comes, its body counted, not kept."""

    def __init__(self):
        self.buffer = bytearray()
        self.status = None
        self.left = None
        self.done = False

    def feed(self, data):
        if self.left is None:
            self.buffer += data
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buffer[:end])
            data = bytes(self.buffer[end + 4:])
            self.buffer = bytearray()
            self.status = int(head.split(b" ")[1])
            length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
            self.left = int(length.group(1)) if length else 0
        self.left -= len(data)
        self.done = self.left <= 0


class TlsPipe:
    """A TLS connection over a raw non-blocking socket through memory BIOs:
    the wire bytes it puts out and takes in are counted, and only as many
    move as asked for. |rcvbuf|: the socket's receive buffer (before
    connecting, so the window is offered from it)."""

    def __init__(self, port, rcvbuf=None):
        self.port = port
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.raw.settimeout(120)
            self.raw.connect(("127.0.0.1", port))
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = CONTEXT.wrap_bio(self.incoming, self.outgoing)
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self.raw.sendall(self.outgoing.read())
                    data = self.raw.recv(65536)
                    if not data:
                        raise ConnectionError("closed during the handshake")
                    self.incoming.write(data)
            self.raw.sendall(self.outgoing.read())
        except BaseException:
            self.raw.close()
            raise
        self.raw.setblocking(False)
        self.wire_out = bytearray()  # coded, not yet sent
        self.sent = 0
        self.taken = 0
        self.eof = False
        self.error = None

    def queue(self, plain):
        self.tls.write(plain)
        self.wire_out += self.outgoing.read()

    def push(self, limit=None):
        """Sends up to |limit| of the queued wire bytes (all it can when
        None); the bytes sent."""
        count = 0
        while self.wire_out and self.error is None and (limit is None or count < limit):
            size = min(len(self.wire_out), 256 * KIB,
                       limit - count if limit is not None else len(self.wire_out))
            try:
                n = self.raw.send(bytes(self.wire_out[:size]))
            except BlockingIOError:
                break
            except OSError as e:
                self.error = e
                break
            del self.wire_out[:n]
            count += n
        self.sent += count
        return count

    def pull(self, limit, sink):
        """Takes up to |limit| wire bytes (all there are when None) and
        gives what they decode to to |sink|; the bytes taken."""
        count = 0
        while self.error is None and not self.eof and (limit is None or count < limit):
            try:
                data = self.raw.recv(65536 if limit is None else min(65536, limit - count))
            except BlockingIOError:
                break
            except OSError as e:
                self.error = e
                break
            if not data:
                self.eof = True
                break
            self.incoming.write(data)
            count += len(data)
        while True:
            try:
                plain = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                self.eof = True
                break
            except ssl.SSLError as e:
                self.error = e
                break
            if not plain:
                break
            sink(plain)
        self.taken += count
        return count

    def closed_by_server(self, states):
        return server_closed(self.raw, self.port, states)

    def close(self):
        self.raw.close()


class PacedWrite:
    """One request on a connection of its own: on its first step the head
    |head| at once, then the body |body| at |rate| wire bytes a second
    (None: as fast as the socket takes it); the reply read as it comes.
    Ends when answered or closed, or at |limit| seconds after its start
    ("unfinished")."""

    def __init__(self, port, head, body, rate, limit=None):
        self.port, self.head, self.body, self.rate, self.limit = port, head, body, rate, limit
        self.pipe = TlsPipe(port)
        self.started = self.last = None
        self.body_start = 0
        self.tokens = 0.0
        self.body_done = False
        self.all_sent = None  # when the last body byte went out
        self.reply = Reply()
        self.ended = None
        self.outcome = None

    def step(self, now, states=None):
        if self.ended is not None:
            return
        if self.started is None:
            self.pipe.queue(self.head)
            self.pipe.push()
            self.started = self.last = now
            self.body_start = self.pipe.sent
        self.pipe.pull(None, self.reply.feed)
        if self.reply.done:
            return self.end(now, str(self.reply.status))
        if self.pipe.eof or self.pipe.error is not None:
            return self.end(now, "closed" if self.reply.status is None else
                            "%d, cut" % self.reply.status)
        if self.limit is not None and now - self.started >= self.limit:
            return self.end(now, "unfinished")
        if self.rate is None:
            allowed = None
        else:
            self.tokens = min(self.tokens + self.rate * (now - self.last), self.rate * BURST)
            allowed = int(self.tokens)
        self.last = now
        while not self.body_done and (allowed is None and len(self.pipe.wire_out) < 1 * MIB or
                                      allowed is not None and len(self.pipe.wire_out) < allowed):
            piece = self.body.read(16 * KIB)
            if not piece:
                self.body_done = True
                break
            self.pipe.queue(piece)
        sent = self.pipe.push(allowed)
        if allowed is not None:
            self.tokens -= sent
        if self.body_done and not self.pipe.wire_out and self.all_sent is None:
            self.all_sent = now

    def end(self, now, outcome):
        self.ended, self.outcome = now, outcome
        self.pipe.close()

    def body_sent(self):
        return self.pipe.sent - self.body_start if self.started is not None else 0

    def seconds(self):
        if self.started is None:
            return 0.0
        return (self.ended or time.monotonic()) - self.started

    def achieved_rate(self):
        """The body's wire bytes a second while it was being sent."""
        if self.started is None:
            return 0.0
        until = self.all_sent or self.ended or time.monotonic()
        return self.body_sent() / max(until - self.started, 1e-9)


class PacedRead:
    """One request sent at once on its first step, on a connection of its
    own with a receive buffer of |rcvbuf| bytes; its reply taken at |rate|
    wire bytes a second. Notes when the server closed the connection before
    the reply was all taken (a cut)."""

    def __init__(self, port, request, rate, rcvbuf):
        self.port, self.request, self.rate = port, request, rate
        self.pipe = TlsPipe(port, rcvbuf)
        self.started = self.last = None
        self.tokens = 0.0
        self.reply = Reply()
        self.cut = None  # seconds after the request when the server closed
        self.ended = None
        # When the reply's head was decoded, and the bytes taken by then.
        self.head_at = None
        self.taken_at_head = 0

    def step(self, now, states=None):
        if self.ended is not None:
            return
        if self.started is None:
            self.pipe.queue(self.request)
            self.pipe.push()
            self.started = self.last = now
        self.tokens = min(self.tokens + self.rate * (now - self.last), self.rate * READ_BURST)
        self.last = now
        self.tokens -= self.pipe.pull(int(self.tokens), self.reply.feed)
        if self.head_at is None and self.reply.status is not None:
            self.head_at, self.taken_at_head = now, self.pipe.taken
        if self.reply.done:
            self.ended = now
        elif self.cut is None and (self.pipe.eof or self.pipe.error is not None or
                                   (states is not None and self.pipe.closed_by_server(states))):
            self.cut = now - self.started
            self.ended = now

    def rate_taken(self, now):
        """The wire bytes a second taken from the reply's head on (the
        server may be slow to start it), None before MIN_RATE_SECONDS."""
        until = self.ended or now
        if self.head_at is None or until - self.head_at < MIN_RATE_SECONDS:
            return None
        return (self.pipe.taken - self.taken_at_head) / (until - self.head_at)

    def close(self):
        self.pipe.close()


def drive(clients, until=None, stop=None):
    """Steps the paced |clients| every TICK until each has ended, the
    monotonic time |until| or |stop| (an Event) is set. The server's ends
    of their connections are looked at once a second."""
    looked = 0
    states = {}
    while True:
        now = time.monotonic()
        if now >= looked + 1:
            states = {port: server_end_states(port) for port in {c.port for c in clients}}
            looked = now
        for c in clients:
            c.step(now, states[c.port])
        if (all(c.ended is not None for c in clients) or (until is not None and now >= until) or
                (stop is not None and stop.is_set())):
            return
        time.sleep(max(0.0, TICK - (time.monotonic() - now)))


def full_speed_write(port, head, body):
    """One request sent as fast as the server takes it on a new connection:
    (status, seconds from the head to the reply's end, seconds until the
    body was all sent)."""
    w = PacedWrite(port, head, body, None, limit=600)
    while w.ended is None:
        w.step(time.monotonic())
        if w.ended is None:
            writing = [w.pipe.raw] if w.pipe.wire_out else []
            select.select([w.pipe.raw], writing, [], 0.01)
    return w.outcome, w.seconds(), (w.all_sent or w.ended) - w.started


class Background:
    """|target|(stop, results, *args) in a process of its own, which puts
    one result into |results| once |stop| is set (or on its own); ready
    when it has put "ready" first."""

    def __init__(self, target, *args, ready_seconds=300):
        context = multiprocessing.get_context("fork")
        self.parent = os.getpid()
        self.stop_event = context.Event()
        self.results = context.Queue()
        self.process = context.Process(target=self.run, args=(target, args), daemon=True)
        self.process.start()
        try:
            first = self.results.get(timeout=ready_seconds)
        except Exception:
            self.stop()
            raise RuntimeError("a background client did not start")
        if first != "ready":
            self.stop()
            raise RuntimeError("a background client failed: %s" % first)

    def run(self, target, args):
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        # Killed with the benchmark, however that ends.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != self.parent:
            os._exit(1)
        try:
            target(self.stop_event, self.results, *args)
        except BaseException as e:
            self.results.put("%s: %s" % (type(e).__name__, e))

    def stop(self):
        """The process's result, None if it gave none within a minute."""
        self.stop_event.set()
        result = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                result = self.results.get(timeout=1)
                break
            except queue.Empty:
                if not self.process.is_alive():
                    try:
                        result = self.results.get(timeout=1)
                    except queue.Empty:
                        pass
                    break
        self.process.join(10)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join()
        return result


def keep_writing(stop, results, port, head, make_body, rate):
    """A Background: the note write of |head| and |make_body|() at |rate|
    (0: the head alone, no body byte), written again on a new connection
    whenever the server ends it; the result: the ends seen and the last
    write's bytes, rate and time."""
    ends = []
    w = PacedWrite(port, head, make_body(), rate)
    results.put("ready")
    while not stop.is_set():
        drive([w], stop=stop)
        if w.ended is not None:
            ends.append("%s after %.0f s" % (w.outcome, w.seconds()))
            if not stop.is_set():
                w = PacedWrite(port, head, make_body(), rate)
    results.put({"ends": ends, "sent": w.body_sent(), "rate": w.achieved_rate(),
                 "seconds": w.seconds()})
    w.pipe.close()


def keep_reading(stop, results, port, request, count, rate, rcvbuf):
    """A Background: |count| readers of |request|'s reply at |rate|
    (PacedRead); ready once all have sent it. The result: their statuses,
    cuts, and the bytes they took."""
    readers = []
    try:
        for _ in range(count):
            readers.append(PacedRead(port, request, rate, rcvbuf))
        started = time.monotonic()
        results.put("ready")
        drive(readers, stop=stop)
        now = time.monotonic()
        statuses = {}
        for r in readers:
            key = str(r.reply.status) if r.reply.status is not None else "no head"
            statuses[key] = statuses.get(key, 0) + 1
        rates = [rate for rate in (r.rate_taken(now) for r in readers) if rate is not None]
        heads = [r.head_at - r.started for r in readers if r.head_at is not None]
        results.put({"statuses": statuses,
                     "cut": sorted(r.cut for r in readers if r.cut is not None),
                     "median_taken": statistics.median(r.pipe.taken for r in readers),
                     "median_rate": statistics.median(rates) if rates else None,
                     "median_head": statistics.median(heads) if heads else None})
    finally:
        for r in readers:
            r.close()


# ---------------------------------------------------------------------------
# The cases.

def cut_window():
    """When a cut must come, in seconds after the body's head or the
    reply's request: after the first window ends, within the second."""
    return BODY_GAP - 1, 2 * BODY_GAP + 5


def slow_writes():
    """Case 1: honest note writes and an attachment on slow links, each a
    user of its own, all at once; and a write at half the minimum rate,
    which must be cut."""
    honest = [
        ("600 KiB note write at 8 KiB/s", "note", 600 * KIB, 8),
        ("1 MiB note write at 16 KiB/s", "note", MIB, 16),
        ("2 MiB note write at 32 KiB/s", "note", 2 * MIB, 32),
        ("4 MiB note write at 32 KiB/s", "note", 4 * MIB, 32),
        ("4 MiB note write at 48 KiB/s", "note", 4 * MIB, 48),
        ("4 MiB note write, gzip, at 16 KiB/s", "gzip", 4 * MIB, 16),
        ("5 MiB attachment (base64) at 32 KiB/s", "attachment", 5 * MIB, 32),
    ]
    slow = ("1 MiB note write at 0.5 KiB/s", "note", MIB, 0.5)
    server = Server()
    writes, clients = [], []
    try:
        for i, (name, kind, size, rate) in enumerate(honest + [slow]):
            user = User(server, "writer%d" % i)
            if kind == "note":
                body = user.note_write_body(size)
                path, extra = NOTE_WRITE, ""
            elif kind == "gzip":
                body = gzip_note_write(user, size, GZIP_WIRE_KIB * KIB)
                path, extra = NOTE_WRITE, "Content-Encoding: gzip\r\n"
                name += " (%d KiB coded)" % (body.length // KIB)
            else:
                body = attachment_body(user, size)
                path, extra = "/document/note/attachment/create", ""
                name += " (%.1f MiB body)" % (body.length / MIB)
            writes.append((name, size, rate * KIB, user.request(path, body.length, extra), body))
        # Each may take twice its time and four windows more; the slow one
        # four windows in all.
        for name, size, rate, head, body in writes:
            limit = (4 * BODY_GAP if rate < KIB else
                     2 * body.length / rate + 4 * BODY_GAP)
            clients.append(PacedWrite(server.port, head, body, rate, limit))
        drive(clients)
    finally:
        for c in clients:
            c.pipe.close()
        server.stop()
    for (name, size, rate, head, body), c in zip(writes, clients):
        figure = "%s after %.1f s, %s of %s sent at %s" % (
            c.outcome, c.seconds(), size_text(c.body_sent()), size_text(body.length),
            kib_s(c.achieved_rate()))
        if rate >= KIB:
            report(verdict(c.outcome == "200"), name, figure, "200")
        else:
            low, high = cut_window()
            cut = (c.outcome == "408" or "closed" in c.outcome or "cut" in c.outcome) and \
                low <= c.seconds() <= high
            report(verdict(cut), name, figure,
                   "cut (408 or closed) %.0f-%.0f s after its head" % (low, high))


def size_text(n):
    return "%.2f MiB" % (n / MIB) if n >= MIB else "%.1f KiB" % (n / KIB)


def writes_beside():
    """Case 2: another user's 3 MiB note writes at full speed, with a length
    and chunked, on the idle server, then beside a 1 GiB note write at 80
    KiB/s and beside a head that declares 1 GiB and sends nothing."""
    server = Server()
    try:
        big, writer = User(server, "big"), User(server, "writer")

        def one(chunked):
            body = writer.note_write_body(3 * MIB)
            if chunked:
                return full_speed_write(server.port, writer.request(NOTE_WRITE), Chunked(body))
            return full_speed_write(server.port, writer.request(NOTE_WRITE, body.length), body)

        kinds = (("with a length", False), ("chunked", True))
        idle = {}
        for label, chunked in kinds:
            one(chunked)  # warms up
            tries = [one(chunked) for _ in range(IDLE_WRITES)]
            bad = [t[0] for t in tries if t[0] != "200"]
            if bad:
                raise RuntimeError("idle 3 MiB writes %s answered %s" % (label, ", ".join(bad)))
            idle[label] = (statistics.median(t[1] for t in tries),
                           statistics.median(t[2] for t in tries))
            report("--", "idle: 3 MiB note write " + label,
                   "median %.3f s, its body sent in %.3f s (%d writes)" % (
                       idle[label][0], idle[label][1], IDLE_WRITES))
        size = 1 << 30
        beside = [
            ("a 1 GiB note write at 80 KiB/s", 80 * KIB),
            ("a held head of 1 GiB", 0),
        ]
        for what, rate in beside:
            head = big.request(NOTE_WRITE, size)
            try:
                running = Background(keep_writing, server.port, head,
                                     lambda: big.note_write_body(size), rate)
                try:
                    time.sleep(2)  # admitted while no one else sends
                    results = {}
                    for label, chunked in kinds:
                        results[label] = [one(chunked) for _ in range(WRITES)]
                finally:
                    summary = running.stop()
            except (Exception, SystemExit) as e:
                cannot_run("beside " + what, e)
                continue
            for label, chunked in kinds:
                goal = 3 * idle[label][0] + idle[label][1]
                tries = results[label]
                ok = all(t[0] == "200" and t[1] <= goal for t in tries)
                report(verdict(ok), "beside %s: 3 MiB %s" % (what, label),
                       ", ".join("%s in %.2f s" % (t[0], t[1]) for t in tries),
                       "all 200, each <= 3 x %.3f + %.3f = %.2f s" % (
                           idle[label][0], idle[label][1], goal))
            if isinstance(summary, dict):
                report("--", "  (%s)" % what,
                       "its last connection: %s over %.0f s; ended by the server: %s" % (
                           "%s sent at %s" % (size_text(summary["sent"]), kib_s(summary["rate"]))
                           if rate else "nothing sent", summary["seconds"],
                           ", ".join(summary["ends"]) or "never"))
            else:
                report("--", "  (%s)" % what, "no summary: %s" % summary)
    finally:
        server.stop()


def status_text(reply):
    return ("status %d" % reply.status if reply.status is not None else
            "its head not yet decoded (it comes in one TLS record with the body's start)")


def note_read_request(user):
    body = json.dumps(user.selector).encode()
    return user.request("/document/note", len(body)) + body


def receive_buffer(rate):
    """A reader's receive buffer: small, and some ticks of its rate."""
    return max(4 * KIB, int(rate * 4 * TICK))


def slow_readers():
    """Case 3: an 8.4 MB note reply taken at 1.5 KiB/s for READ_WINDOWS
    windows, and at 0.5 KiB/s until cut, each on a server of its own, at
    once."""
    servers, users, readers = [], [], []
    try:
        for _ in range(2):
            servers.append(Server())
            users.append(User(servers[-1], "reader"))
            length = users[-1].write_note(8400 * 1000)
        for user, rate in zip(users, (1.5 * KIB, 0.5 * KIB)):
            readers.append(PacedRead(user.port, note_read_request(user), rate,
                                     receive_buffer(rate)))
        kept, cut = readers
        drive(readers, until=time.monotonic() + READ_WINDOWS * BODY_GAP)
        still_open = not kept.pipe.closed_by_server(server_end_states(kept.port))
        took = (kept.ended or time.monotonic()) - kept.started
        report(verdict(kept.cut is None and still_open),
               "%.1f MB reply taken at 1.5 KiB/s" % (length / 1e6),
               "%s taken in %.0f s (%s), %s; %s" % (
                   size_text(kept.pipe.taken), took, kib_s(kept.pipe.taken / took),
                   status_text(kept.reply),
                   "cut %.0f s after its request" % kept.cut if kept.cut is not None else
                   "the connection is still open" if still_open else "closed at the end"),
               "never cut over %d windows of %.0f s" % (READ_WINDOWS, BODY_GAP))
        low, high = cut_window()
        report(verdict(cut.cut is not None and low <= cut.cut <= high),
               "%.1f MB reply taken at 0.5 KiB/s" % (length / 1e6),
               ("cut %.1f s after its request" % cut.cut if cut.cut is not None else
                "not cut in %.0f s" % (READ_WINDOWS * BODY_GAP)) +
               ", %s taken, %s" % (size_text(cut.pipe.taken), status_text(cut.reply)),
               "cut %.0f-%.0f s after its request" % (low, high))
    finally:
        for r in readers:
            r.close()
        for server in servers:
            server.stop()


def victim_reads(server, user, seconds=None, count=None):
    """|user|'s reads of its own note, back to back on a kept-alive
    connection (a new one after a failure), |count| of them or for
    |seconds|: (their times, the failures)."""
    times, failures = [], 0
    api = user.api()
    body = json.dumps(user.selector)
    end = time.monotonic() + (seconds or 0)
    while (count is not None and len(times) + failures < count) or \
            (seconds is not None and time.monotonic() < end):
        started = time.monotonic()
        try:
            api.conn.request("POST", "/document/note", body, {"Auth": "session=" + user.session})
            reply = api.conn.getresponse()
            reply.read()
            if reply.status == 200:
                times.append(time.monotonic() - started)
                continue
        except (OSError, http.client.HTTPException):
            api.conn.close()
            api = user.api()
        failures += 1
    api.conn.close()
    return times, failures


def readers_memory():
    """Case 4: READERS readers of an 8.4 MB note at 1.5 KiB/s, then
    BIG_READERS of a 16 MB note at 80 KiB/s, each on a fresh server whose
    open documents are bounded: the server's peak RSS, and another user's
    reads of its own small note meanwhile."""
    bound = (OPEN_DOCUMENT_MIB + BODY_BUDGET_MIB + 64) * MIB
    for count, reply_bytes, rate in ((READERS, 8400 * 1000, 1.5 * KIB),
                                     (BIG_READERS, 16 * 1000 * 1000, 80 * KIB)):
        name = "%d readers of %.1f MB at %s" % (count, reply_bytes / 1e6, kib_s(rate))
        try:
            memory_case(name, count, reply_bytes, rate, bound)
        except (Exception, SystemExit) as e:
            cannot_run(name, e)


def memory_case(name, count, reply_bytes, rate, bound):
    server = Server(settings="[Service]\nMaxOpenDocumentBytes=%d\n" % (OPEN_DOCUMENT_MIB * MIB))
    try:
        reader = User(server, "reader")
        length = reader.write_note(reply_bytes)
        victim = User(server, VICTIM, VICTIM_HASH, create=False)
        victim_reads(server, victim, count=20)  # warms up
        idle, failed = victim_reads(server, victim, count=IDLE_READS)
        if failed or not idle:
            raise RuntimeError("the other user's idle reads failed")
        running = Background(keep_reading, server.port, note_read_request(reader), count, rate,
                             receive_buffer(rate))
        try:
            during, failed = victim_reads(server, victim, seconds=MEMORY_SECONDS)
            peak = status_bytes(server.proc.pid, "VmHWM")
            rss = status_bytes(server.proc.pid, "VmRSS")
            if server.proc.poll() is not None or peak == 0:
                raise RuntimeError("the server ended during the case")
        finally:
            summary = running.stop()
    finally:
        server.stop()
    report(verdict(peak <= bound), name + ": peak RSS",
           "%d MiB (RSS %d MiB at the end; replies of %d bytes)" % (peak >> 20, rss >> 20, length),
           "<= %d + %d + 64 = %d MiB" % (OPEN_DOCUMENT_MIB, BODY_BUDGET_MIB, bound >> 20))
    report(verdict(failed == 0), name + ": other user's reads",
           "%d of %d failed; median %.2f ms against %.2f ms idle: %.2fx" % (
               failed, failed + len(during), statistics.median(during) * 1000 if during else 0,
               statistics.median(idle) * 1000,
               statistics.median(during) / statistics.median(idle) if during else float("nan")),
           "none failed")
    if isinstance(summary, dict):
        cut = summary["cut"]
        report(verdict(not cut), name + ": readers cut",
               "%d of %d%s; statuses %s; median %s taken, %s from its head on; heads "
               "decoded a median %s after the requests" % (
                   len(cut), count, " (%.0f-%.0f s after their requests)" % (cut[0], cut[-1])
                   if cut else "", ", ".join("%s x %d" % kv for kv in sorted(
                       summary["statuses"].items())),
                   size_text(summary["median_taken"]),
                   "n/a" if summary["median_rate"] is None else kib_s(summary["median_rate"]),
                   "n/a" if summary["median_head"] is None else
                   "%.1f s" % summary["median_head"]),
               "none: each takes above the minimum rate")
    else:
        report("MISS", name + ": readers", "no summary: %s" % summary)


def regressions():
    """Case 5: the attacks that must still be held off."""
    cases = [("280 trickled 1 MiB bodies", trickled_bodies),
             ("four %d MiB uploads at once" % UPLOAD_MIB, four_uploads),
             ("a stalled reply, a ping behind it", stalled_reply)]
    for name, case in cases:
        try:
            case(name)
        except (Exception, SystemExit) as e:
            cannot_run(name, e)


def trickled_bodies(name):
    m = measure_case(lambda s: TrickledBodies(s, [(MIB, 4096)] * 280))
    report(verdict(m["ratio"] <= 3 and m["failed"] == 0), name,
           "another user's login plus read %.2fx (%.1f ms against %.1f ms idle), %d of %d "
           "failed%s" % (m["ratio"], m["during"] * 1000, m["idle"] * 1000, m["failed"], SAMPLES,
                         m["note"]),
           "<= 3x, none failed")


def four_uploads(name):
    results = side_by_side_upload_results()
    report(verdict(all(status == "201" for status, _ in results)), name,
           ", ".join("%s after %.0f s" % result for result in results), "all 201")


def stalled_reply(name):
    # A document larger than what the sockets' buffers of both ends take
    # (up to some 36 MB on loopback), so the reply stalls in the server;
    # the reader's windows are BODY_GAP long: cut at the end of the first
    # one without progress, two at most after the ping.
    watch = 2 * BODY_GAP + 10
    f = stalled_download_figures(notes=120000, watch=watch)
    ok = f["cpu"] < 1 and f["closed"] is not None
    report(verdict(ok), name,
           "server %.2f processor s in %.0f s; %s; %d s after the ping %s" % (
               f["cpu"], STALL_SECONDS,
               "closed %.0f s after the ping" % f["closed"] if f["closed"] is not None else
               "not closed within %d s of the ping" % watch, watch,
               "the whole reply (%d bytes) was there" % f["received"]
               if f["whole"] is not None and f["received"] >= f["whole"] else
               "%d of %d bytes were there" % (f["received"], f["whole"] or 0)),
           "< 1 s; cut after the first window without progress")


def cannot_run(name, error):
    text = str(error) or type(error).__name__
    report("MISS", name, "COULD NOT RUN: %s" % text)
    frames = traceback.extract_tb(error.__traceback__)
    if frames:
        print("       [at %s:%d in %s]" % (os.path.basename(frames[-1].filename),
                                           frames[-1].lineno, frames[-1].name), flush=True)


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), "1000"], check=True)
    chosen = {part.strip() for part in CASES.split(",")}
    cases = [("1", "slow honest writes, all at once, each a user of its own", slow_writes),
             ("2", "another user's 3 MiB writes beside a 1 GiB body", writes_beside),
             ("3", "a slow reader of an 8.4 MB reply", slow_readers),
             ("4", "memory under slow readers (MaxOpenDocumentBytes %d MiB)" % OPEN_DOCUMENT_MIB,
              readers_memory),
             ("5", "what must still hold", regressions)]
    for number, title, case in cases:
        if number not in chosen:
            continue
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print("== case %s: %s  [load %s]" % (number, title, load), flush=True)
        try:
            case()
        except (Exception, SystemExit) as e:
            cannot_run("case " + number, e)


if __name__ == "__main__":
    try:
        main()
    except Interrupted:
        sys.exit("interrupted")
