"""The Python part of attack_turns_bench.sh: the attacks on the loops'
turns and the body budget, each beside another user's login plus note read
(a new TLS connection, "/login", "/document/note", close), timed on an idle
server and during the attack on the same server: the ratio of the medians,
as attack_connections_bench.py prints it (whose server, victim and floods
this uses). The pipelined attacks and the three patterns of downloads, many
accounts and many sessionless addresses run with the server on each of
CORE_MODES. Then a logged-in user's idle connection beside a flood from its
own address, counted over RUNS runs, and two faults of a stalled reply and
of uploads growing side by side, as a client sees them. A case that cannot
run says so, and the next one runs.

Arguments: the server program, qb_make_document, a work folder.
Environment: as attack_connections_bench.py's (SAMPLES, SPACING,
SERVER_CORES, ATTACK_PROCESSES, ATTACK_CORES, VICTIM_CORES, ONLY), and
PIPELINE (requests a write of the pipelined attacks, 16), NOTE_KIB (the
attacker's note, 56), ONE_CORE (the core of the one-loop server, the first
of SERVER_CORES or 0), CORE_MODES (counts of the server's cores, e.g.
"4,1"; empty: SERVER_CORES alone), DOWNLOAD_NOTES (the notes of the
downloaded document, 54000: about 34 MB), ADDRESSES (of the sessionless
pings, 400), RUNS (of the kept-connection count, 20), STALL_SECONDS (the stalled reply's measure, 20) and UPLOAD_MIB
(each of the four uploads, 1000)."""

import hashlib
import json
import multiprocessing
import os
import random
import re
import resource
import signal
import socket
import ssl
import string
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_connections_bench import (  # noqa: E402
    MIB, ONLY, SERVER_CORES, VICTIM, VICTIM_HASH, WORK, AnonymousFlood, KeptRequests,
    MAKE_DOCUMENT, Server, core_set, cpu_seconds, pin_attack, read_heads, replayed_logins_many,
    run_case, tls_from)
from bench_api import Api, fail  # noqa: E402

PIPELINE = int(os.environ.get("PIPELINE", "16"))
NOTE_KIB = int(os.environ.get("NOTE_KIB", "56"))
ONE_CORE = os.environ.get("ONE_CORE", str(min(core_set(SERVER_CORES) or {0})))
RUNS = int(os.environ.get("RUNS", "20"))
STALL_SECONDS = float(os.environ.get("STALL_SECONDS", "20"))
UPLOAD_MIB = int(os.environ.get("UPLOAD_MIB", "1000"))
CORE_MODES = os.environ.get("CORE_MODES", "")
DOWNLOAD_NOTES = int(os.environ.get("DOWNLOAD_NOTES", "54000"))
# The attacks' own address (the other user comes from 127.0.0.1).
ATTACKER = "127.0.0.2"
# The three patterns' shapes.
DOWNLOADS = 4
ACCOUNTS = 32
ACCOUNT_CONNECTIONS = 10
ADDRESSES = int(os.environ.get("ADDRESSES", "400"))
ADDRESS_CONNECTIONS = 2


def selected(name):
    return any(part in name for part in ONLY.split(","))


def words(size, seed=7):
    """About |size| bytes of words of letters apart by blanks: note text
    that compresses as prose does."""
    rng = random.Random(seed)
    parts, total = [], 0
    while total < size:
        word = "".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(2, 9)))
        parts.append(word)
        total += len(word) + 1
    return " ".join(parts)[:size]


def api_of(server):
    api = Api(server.port)
    api.session = server.session
    return api


def head(path, session, length, extra=""):
    return ("POST %s HTTP/1.1\r\nAuth: session=%s\r\n%sContent-Length: %d\r\n\r\n"
            % (path, session, extra, length)).encode()


def long_note(server):
    """A note of the stored document with NOTE_KIB KiB of text, written
    once; its id."""
    if getattr(server, "long_note", None) is None:
        api = api_of(server)
        selector = {"id": server.doc, "password": "", "note": api.tree(server.doc)["notes"][1]["id"]}
        html = api.call("/document/note", selector).decode()
        text = words(NOTE_KIB * 1024)
        html = re.sub(r"(<DD>\s*)[^<]*", lambda m: m.group(1) + text, html, count=1)
        api.call("/document/note/write", dict(selector, data=html))
        if text not in api.call("/document/note", selector).decode():
            fail("the long note was not written")
        api.conn.close()
        server.long_note = selector["note"]
    return server.long_note


def gzip_reads(connections):
    """One logged-in user pipelining PIPELINE "/document/note" reads of a
    NOTE_KIB KiB note, with "Accept-Encoding: gzip", on each of
    |connections| connections from one address."""
    def attack(server):
        body = json.dumps({"id": server.doc, "password": "", "note": long_note(server)}).encode()
        request = head("/document/note", server.session, len(body),
                       "Accept-Encoding: gzip\r\n") + body
        return AnonymousFlood(server, request, PIPELINE, [ATTACKER] * connections, "gzip reads")
    return attack


def pings(connections):
    """One logged-in user pipelining PIPELINE "/ping" on each of
    |connections| connections."""
    def attack(server):
        return AnonymousFlood(server, head("/ping", server.session, 0), PIPELINE,
                              [ATTACKER] * connections, "pings")
    return attack


def download_document():
    """The path of a DOWNLOAD_NOTES-note ".qbd", made once."""
    path = os.path.join(WORK, "download%d.qbd" % DOWNLOAD_NOTES)
    if not os.path.exists(path):
        subprocess.run([MAKE_DOCUMENT, path, str(DOWNLOAD_NOTES)], check=True)
    return path


def read_reply(tls, view, stopped):
    """The status of the next reply on |tls| (whose timeout is short), its
    body read into |view| (a memoryview, reused: each read is one TLS
    record, with no allocation) and dropped; None once |stopped|."""
    head, left, status = bytearray(), None, None
    while left is None or left > 0:
        if stopped.is_set():
            return None
        try:
            count = tls.recv_into(view)
        except TimeoutError:
            continue
        if count == 0:
            raise ConnectionError("closed")
        if left is not None:
            left -= count
            continue
        head += view[:count]
        end = head.find(b"\r\n\r\n")
        if end >= 0:
            length = re.search(rb"\r\ncontent-length: *(\d+)", bytes(head[:end]), re.IGNORECASE)
            left = (int(length.group(1)) if length else 0) - (len(head) - end - 4)
            status = int(head.split(b" ", 2)[1])
    return status


def download_again(port, request, stopped, answered, refused, closed):
    """A process of Downloads: |request| on a kept-alive connection, sent
    again as soon as its reply is whole; a connection the server ends is
    opened again."""
    pin_attack()
    view = memoryview(bytearray(1 << 20))
    tls = None
    while not stopped.is_set():
        try:
            if tls is None:
                tls = tls_from(port, ATTACKER)
                tls.settimeout(0.5)  # to see |stopped| while the server is slow
            tls.sendall(request)
            status = read_reply(tls, view, stopped)
            if status is not None:
                counter = answered if status == 200 else refused
                with counter.get_lock():
                    counter.value += 1
        except (OSError, ConnectionError):
            with closed.get_lock():
                closed.value += 1
            if tls is not None:
                tls.close()
            tls = None
            stopped.wait(0.1)
    if tls is not None:
        tls.close()


class Downloads:
    """One user's DOWNLOADS connections, each downloading a
    DOWNLOAD_NOTES-note ".qbd" ("/document/download", no gzip) again as soon
    as its reply is whole, read as fast as the client can (Python reads a
    TLS record a call; into a buffer of its own it keeps up with the
    server's encryption), a process each. Ready once each had one
    answered."""

    def __init__(self, server):
        path = download_document()
        self.size = os.path.getsize(path)
        api = api_of(server)
        doc = api.store("download.qbd", path)
        api.conn.close()
        body = json.dumps({"id": doc}).encode()
        request = head("/document/download", server.session, len(body)) + body
        self.stopped = multiprocessing.Event()
        self.answered = multiprocessing.Value("l", 0)  # with 200
        self.refused = multiprocessing.Value("l", 0)  # with another status
        self.closed = multiprocessing.Value("l", 0)  # by the server, or refused
        self.processes = [
            multiprocessing.Process(target=download_again, args=(
                server.port, request, self.stopped, self.answered, self.refused, self.closed),
                daemon=True)
            for _ in range(DOWNLOADS)]
        for p in self.processes:
            p.start()
        self.ready = (0, time.monotonic())
        deadline = time.monotonic() + 600
        while self.answered.value + self.refused.value < DOWNLOADS:
            if time.monotonic() > deadline or not any(p.is_alive() for p in self.processes):
                self.stop()
                fail("the downloads were not answered")
            time.sleep(0.1)
        self.ready = (self.answered.value, time.monotonic())

    def stop(self):
        answered, now = self.answered.value, time.monotonic()
        self.stopped.set()
        for p in self.processes:
            p.join()
        rate = (answered - self.ready[0]) / max(now - self.ready[1], 1e-9)
        self.note = ("  [%.1f MB document; downloads answered %.1f/s while sampled, %.0f MB/s; "
                     "%d answered otherwise, %d connections ended in all]" % (
                         self.size / 1e6, rate, rate * self.size / 1e6, self.refused.value,
                         self.closed.value))


def account_reads(server):
    """ACCOUNTS users of their own, each with ACCOUNT_CONNECTIONS
    connections pipelining PIPELINE "/document/note" reads of the NOTE_KIB
    KiB note with "Accept-Encoding: gzip" (as gzip_reads)."""
    body = json.dumps({"id": server.doc, "password": "", "note": long_note(server)}).encode()
    api = api_of(server)
    users = []
    for i in range(ACCOUNTS):
        user = "reader%d" % i
        user_hash = hashlib.sha256(("%s:%s password" % (user, user)).encode()).hexdigest()
        api.call("/user/create", {"user": user, "hash": user_hash})
        users.append((user, user_hash))
    sessions = [api.login(user, user_hash) for user, user_hash in users]
    api.conn.close()
    requests = [head("/document/note", session, len(body), "Accept-Encoding: gzip\r\n") + body
                for session in sessions for _ in range(ACCOUNT_CONNECTIONS)]
    return AnonymousFlood(server, requests, PIPELINE, [ATTACKER] * len(requests),
                          "reads of %d accounts" % ACCOUNTS)


def loopback_sources(count):
    """|count| loopback addresses from 127.0.0.2 on, none ending in 0 or
    255 (the other user comes from 127.0.0.1)."""
    sources, n = [], 2
    while len(sources) < count:
        if n % 256 not in (0, 255):
            sources.append("127.%d.%d.%d" % (n >> 16 & 255, n >> 8 & 255, n & 255))
        n += 1
    return sources


def sessionless_pings(server):
    """ADDRESS_CONNECTIONS connections from each of ADDRESSES addresses,
    each pipelining PIPELINE "/ping" without a session (each answered
    401)."""
    return AnonymousFlood(server, b"POST /ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                          PIPELINE, loopback_sources(ADDRESSES) * ADDRESS_CONNECTIONS,
                          "401 pings")


def machine_jiffies():
    """Clock ticks the machine's processors spent: (in processes, in
    interrupts (the loopback's traffic is mostly there, and counts as no
    process's), in this benchmark's processes (this one and its
    descendants, the servers among them))."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:9]]
    processes, interrupts = fields[0] + fields[1] + fields[2], fields[5] + fields[6]
    parents, spent = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        rest = stat[stat.rindex(")") + 2:].split()
        parents[int(name)] = int(rest[1])
        spent[int(name)] = int(rest[11]) + int(rest[12])
    ours, mine = 0, os.getpid()
    for pid in spent:
        ancestor = pid
        while ancestor not in (mine, 0, 1) and ancestor in parents:
            ancestor = parents[ancestor]
        if ancestor == mine:
            ours += spent[pid]
    return processes, interrupts, ours


class Watched:
    """The attack |start|(server), noting when it stops the processors the
    machine had busy over it and those this benchmark's processes took (the
    rest is other work's), the load average, and with |console| the bytes
    the server's console (its stdout and stderr, at its default level)
    wrote meanwhile."""

    def __init__(self, server, start, console):
        self.log_path = server.log_path if console else None
        self.logged = os.path.getsize(server.log_path)
        self.started = time.monotonic()
        self.jiffies = machine_jiffies()
        self.attack = start(server)
        self.show_slowest = getattr(self.attack, "show_slowest", False)

    def stop(self):
        spent = [after - before for after, before in zip(machine_jiffies(), self.jiffies)]
        seconds = time.monotonic() - self.started
        self.attack.stop()
        self.reopened = getattr(self.attack, "reopened", None)
        tick = os.sysconf("SC_CLK_TCK") * seconds
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        self.note = getattr(self.attack, "note", "")
        if self.log_path is not None:
            written = os.path.getsize(self.log_path) - self.logged
            self.note += "  [console wrote %.1f MB in %.0f s, %.2f MB/s]" % (
                written / 1e6, seconds, written / 1e6 / seconds)
        # The interrupts are mostly the loopback's traffic, of this
        # benchmark's processes, yet no process's: other work is at most
        # the rest.
        busy = spent[0] + spent[1]
        self.note += ("  [machine %.1f cores busy (%.1f of them in interrupts), this "
                      "benchmark's processes %.1f, other work at most %.1f; load %s]" % (
                          busy / tick, spent[1] / tick, spent[2] / tick,
                          max(0, busy - spent[2]) / tick, load))


class TrickledBodies:
    """Connections of one user, each sending a "/document/note/write" head
    of a body of |bodies|[i][0] bytes and its first |bodies|[i][1] bytes at
    once, then PIECE every TRICKLE_SECONDS (2 KiB a second, above the
    minimum rate of 1 KiB), from a thread, until stopped; the connections
    the server ended are noted."""

    PIECE = b" " * 4096
    TRICKLE_SECONDS = 2.0

    def __init__(self, server, bodies):
        start = b'{"id":%d,"password":"","note":"%s","data":"' % (server.doc,
                                                                  server.note.encode())
        self.sockets = []
        for size, sent in bodies:
            tls = tls_from(server.port, ATTACKER)
            tls.sendall(head("/document/note/write", server.session, size))
            tls.sendall(start + b" " * (sent - len(start)))
            self.sockets.append(tls)
        self.ended = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        live = list(self.sockets)
        while not self.stopped.wait(self.TRICKLE_SECONDS):
            still = []
            for tls in live:
                try:
                    tls.sendall(self.PIECE)
                    still.append(tls)
                except OSError:
                    self.ended += 1
            live = still

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for tls in self.sockets:
            tls.close()
        self.note = "  [%d of %d bodies' connections ended by the server]" % (
            self.ended, len(self.sockets))


def large_string_reads(server):
    """One user's "/document/note" reads whose JSON bodies hold a 64 MiB
    string, each sent again as soon as it is answered."""
    selector = json.dumps({"id": server.doc, "password": "", "note": server.note})
    body = (selector[:-1] + ',"pad":"').encode() + b"a" * (64 * MIB) + b'"}'
    return KeptRequests(server, [head("/document/note", server.session, len(body)) + body], 1,
                        "64 MiB bodies")


def former_sessions_logins(server):
    """A third user's login replayed (the same nonce and digest each time)
    on a kept-alive connection from each of 249 addresses, 50 logins a
    write, each connection having named the admin's live session in a ping
    first."""
    return replayed_logins_many(server, first=head("/ping", server.session, 0))


def kept_connection_runs():
    """RUNS times: a logged-in user's kept-alive connection from ATTACKER,
    used; then 300 connections from ATTACKER that each send one byte of a
    TLS record, on a server under a file limit of 256 (a table of 32); once
    the server has ended all of the flood but the table's places, the
    user's next request on the connection. Counts the runs in which it was
    answered, and those whose console (at its default level) names a
    connection that gave up its place."""
    name = "a user's idle connection beside 300 from its address"
    if not selected(name):
        return
    kept = logged = 0
    failures = []
    for _ in range(RUNS):
        server = Server(files=256)
        try:
            own, session, received = login_connection(server, ATTACKER)
            read = note_read(server, session)
            own.sendall(read)
            status = read_heads(own, received, 1)[0].split(b" ")[1]
            if status != b"200":
                fail("the user's first read answered %s" % status)
            time.sleep(1)  # "used a second earlier"
            flood = []
            try:
                for _ in range(300):
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=120,
                                                 source_address=(ATTACKER, 0))
                    s.sendall(b"\x16")
                    flood.append(s)
                ended_all_but(flood, 300 - 32)
                try:
                    own.sendall(read)
                    status = read_heads(own, received, 1)[0].split(b" ")[1]
                    kept += status == b"200"
                except (OSError, ConnectionError) as e:
                    failures.append(type(e).__name__)
            finally:
                for s in flood:
                    s.close()
                own.close()
        finally:
            server.stop()
        with open(server.log_path, "rb") as f:
            logged += b"Connection table full" in f.read()
    print("%-46s kept in %d of %d runs (goal %d)%s; the console's default level named a "
          "connection giving up its place in %d of %d runs%s" % (
              name, kept, RUNS, RUNS, "" if kept == RUNS else "  MISSED", logged, RUNS,
              "" if logged == RUNS else "  MISSED") +
          ("  [the next request failed: %s]" % ", ".join(sorted(set(failures)))
           if failures else ""), flush=True)


def ended_all_but(sockets, count, seconds=120):
    """Waits until the server has ended |count| of |sockets|."""
    for s in sockets:
        s.setblocking(False)
    ended, live = 0, list(sockets)
    deadline = time.monotonic() + seconds
    while ended < count:
        if time.monotonic() > deadline:
            fail("the server ended %d of the flood, not %d" % (ended, count))
        still = []
        for s in live:
            try:
                if s.recv(1) == b"":
                    ended += 1
                    continue
            except BlockingIOError:
                pass
            except OSError:
                ended += 1
                continue
            still.append(s)
        live = still
        time.sleep(0.05)


def login_connection(server, source):
    """A TLS connection from |source| on which the other user logged in:
    (socket, session, the bytes read ahead)."""
    tls = tls_from(server.port, source)
    nonce = os.urandom(32).hex()
    auth = hashlib.sha256(("%s:%s:%s" % (VICTIM, VICTIM_HASH, nonce)).encode()).hexdigest()
    body = json.dumps({"user": VICTIM, "nonce": nonce, "auth": auth, "protocol": "2"}).encode()
    tls.sendall(b"POST /login HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    received = bytearray()
    reply = read_heads(tls, received, 1)[0]
    match = re.search(rb"\r\nAuth: session=([0-9a-f]+)", reply)
    if match is None:
        fail("the other user's login failed")
    return tls, match.group(1).decode(), received


def note_read(server, session):
    body = json.dumps({"id": server.doc, "password": "", "note": server.note}).encode()
    return head("/document/note", session, len(body)) + body


# TCP states of /proc/net/tcp that the server's end of a connection is in
# while it has not closed it (ESTABLISHED, and CLOSE_WAIT once the client
# has closed its own).
OPEN_STATES = ("01", "08")


def server_end_states(port):
    """The state (a /proc/net/tcp hexadecimal code) of the server's end of
    each loopback connection to |port|, by the client's port. A client that
    reads slowly or not at all learns from it when the server closed the
    connection: the server's close reaches the client's socket only after
    the reply bytes queued before it."""
    states = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            client = int(remote.rsplit(":", 1)[1], 16)
            # An open end wins over an ended connection's (TIME_WAIT) that
            # had the same client port.
            if int(local.rsplit(":", 1)[1], 16) == port and states.get(client) not in OPEN_STATES:
                states[client] = state
    return states


def server_closed(sock, port, states=None):
    """Whether the server closed its end of the client socket |sock| (gone
    from the table too). |states|: server_end_states(port), read once for
    many sockets."""
    if states is None:
        states = server_end_states(port)
    return states.get(sock.getsockname()[1]) not in OPEN_STATES


def watch_close(sock, port, until, closed_at=None):
    """Waits until the monotonic time |until|, noting the first time the
    server was seen to have closed |sock|: |closed_at|, or that time."""
    while True:
        now = time.monotonic()
        if closed_at is None and server_closed(sock, port):
            closed_at = now
        if now >= until:
            return closed_at
        time.sleep(min(0.2, until - now))


def stalled_download_figures(notes=60000, watch=50):
    """A download of a large document (of |notes| notes) on a kept-alive
    connection, a "/ping" sent 2 s later, and nothing read: a dict of the
    server's processor seconds over the next STALL_SECONDS ("cpu"), when the
    server closed the connection, in seconds after the ping ("closed", None
    if not within |watch| s), the document's size, the bytes that could be
    read |watch| s after the ping ("received") and the reply's whole length
    ("whole", None if its head was not there)."""
    path = os.path.join(WORK, "large%d.qbd" % notes)
    if not os.path.exists(path):
        subprocess.run([MAKE_DOCUMENT, path, str(notes)], check=True)
    server = Server()
    try:
        api = api_of(server)
        doc = api.store("large.qbd", path)
        api.conn.close()
        tls = tls_from(server.port, ATTACKER)
        body = json.dumps({"id": doc}).encode()
        tls.sendall(head("/document/download", server.session, len(body)) + body)
        time.sleep(2)
        tls.sendall(head("/ping", server.session, 0))
        pinged = time.monotonic()
        spent = cpu_seconds(server.proc.pid)
        closed = watch_close(tls, server.port, pinged + STALL_SECONDS)
        cpu = cpu_seconds(server.proc.pid) - spent
        closed = watch_close(tls, server.port, pinged + watch, closed)
        received = bytearray()
        tls.settimeout(10)
        whole = None
        try:
            while True:
                piece = tls.recv(1 << 20)
                if not piece:
                    break
                received += piece
                end = received.find(b"\r\n\r\n")
                if end >= 0 and whole is None:
                    length = re.search(rb"\r\ncontent-length: *(\d+)", bytes(received[:end]),
                                       re.IGNORECASE)
                    whole = end + 4 + int(length.group(1))
                if whole is not None and len(received) >= whole:
                    break
        except (OSError, ssl.SSLError):
            pass
        tls.close()
        size = os.path.getsize(path)
    finally:
        server.stop()
    return {"cpu": cpu, "closed": None if closed is None else closed - pinged, "size": size,
            "received": len(received), "whole": whole}


def stalled_download():
    """stalled_download_figures, printed."""
    name = "a stalled download with a ping after it"
    if not selected(name):
        return
    f = stalled_download_figures()
    print("%-46s server %.1f processor s in %.0f s (goal: about 0)  [%d-byte document; "
          "50 s after the ping %s%s]" % (
              name, f["cpu"], STALL_SECONDS, f["size"],
              "the whole reply was still there to be read (%d bytes)" % f["received"]
              if f["whole"] is not None and f["received"] >= f["whole"] else
              "the reply was cut after %d bytes" % f["received"],
              "" if f["closed"] is None else
              "; the server closed the connection %.0f s after the ping" % f["closed"]),
          flush=True)


def side_by_side_upload_results():
    """Four uploads of UPLOAD_MIB MiB each, sent at once at full speed, to
    documents of their own: a (status, seconds) pair each."""
    server = Server()
    try:
        api = api_of(server)
        docs = [json.loads(api.call("/document/create", {
            "name": "up%d.qbd" % i, "uid": "up%d" % i, "title": "up"}))["id"] for i in range(4)]
        api.conn.close()
        results = [None] * 4
        chunk = b"\0" * MIB

        def upload(i):
            started = time.monotonic()
            try:
                tls = tls_from(server.port, ATTACKER)
            except OSError as e:
                results[i] = (type(e).__name__, time.monotonic() - started)
                return
            tls.settimeout(600)
            try:
                tls.sendall(("PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\n"
                             "Content-Length: %d\r\n\r\n" % (docs[i], server.session,
                                                             UPLOAD_MIB * MIB)).encode())
                for _ in range(UPLOAD_MIB):
                    tls.sendall(chunk)
            except OSError:
                pass  # refused before the end: its answer may be there
            try:
                status = read_heads(tls, bytearray(), 1)[0].split(b" ")[1].decode()
            except (OSError, ConnectionError) as e:
                status = "no answer (%s)" % type(e).__name__
            tls.close()
            results[i] = (status, time.monotonic() - started)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        server.stop()
    return results


def side_by_side_uploads():
    """side_by_side_upload_results, printed."""
    name = "four %d MiB uploads at once" % UPLOAD_MIB
    if not selected(name):
        return
    results = side_by_side_upload_results()
    print("%-46s %s" % (name, ", ".join("%s after %.0f s" % result for result in results)),
          flush=True)


def mode_name(mode):
    return "1 core" if mode == "1" else "%s cores" % mode


def mode_cores(mode):
    """The taskset list of the server's cores in the mode |mode| (a count of
    cores): ONE_CORE for 1, else the first |mode| of SERVER_CORES (of the
    machine's when it is empty)."""
    count = int(mode)
    if count == 1:
        return ONE_CORE
    cores = sorted(core_set(SERVER_CORES)) or list(range(os.cpu_count()))
    if count < 1 or len(cores) < count:
        raise RuntimeError("SERVER_CORES holds fewer than %d cores" % count)
    return ",".join(str(core) for core in cores[:count])


def mode_cores_text(mode):
    try:
        return mode_cores(mode)
    except (ValueError, RuntimeError) as e:
        return "none (%s)" % e


def attempt(name, run):
    """Runs |run|; if the case cannot run, says so, and the next one runs
    (its servers and clients are stopped on the way out)."""
    try:
        run()
    except (Exception, SystemExit) as e:
        print("%-46s COULD NOT RUN: %s" % (name, str(e) or type(e).__name__), flush=True)


def run_modes(name, attack, watched=False, console=False, **options):
    """run_case for |name| on each of CORE_MODES, the mode in its name,
    with the failed tries, the machine's load and (with |console|) the
    console's bytes; when CORE_MODES is empty, once on SERVER_CORES, with
    those notes only if |watched|."""
    def start(server):
        return Watched(server, attack, console)

    if not CORE_MODES:
        attempt(name, lambda: run_case(name, start if watched else attack,
                                       show_failed=watched, **options))
        return
    for mode in CORE_MODES.split(","):
        label = "%s [%s]" % (name, mode_name(mode.strip()))
        attempt(label, lambda: selected(label) and run_case(
            label, start, cores=mode_cores(mode.strip()), show_failed=True, **options))


def on_sigterm(signum, frame):
    raise Interrupted()


class Interrupted(BaseException):
    """SIGTERM: the run ends, each case's servers and clients stopped on the
    way out."""


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), "1000"], check=True)
    print("another user's login plus a note read, attacked median / idle median")
    if CORE_MODES:
        print("server cores by mode: %s" % "; ".join(
            "%s = %s" % (mode_name(mode.strip()), mode_cores_text(mode.strip()))
            for mode in CORE_MODES.split(",")), flush=True)
    for connections in (30, 300, 1000):
        run_modes("gzip reads of a %d KiB note, %d x %d pipelined" % (NOTE_KIB, connections,
                                                                      PIPELINE),
                  gzip_reads(connections), split=True)
    run_modes("pings, 1,000 connections x %d pipelined" % PIPELINE, pings(1000))
    run_modes("one user's %d downloads of a %d-note .qbd" % (DOWNLOADS, DOWNLOAD_NOTES), Downloads,
              watched=True, console=True, split=True)
    run_modes("%d accounts x %d x %d pipelined note reads (gzip)" % (
        ACCOUNTS, ACCOUNT_CONNECTIONS, PIPELINE), account_reads, watched=True, console=True,
        split=True)
    run_modes("no session: /ping, %d addresses x %d x %d pipelined" % (
        ADDRESSES, ADDRESS_CONNECTIONS, PIPELINE), sessionless_pings, watched=True,
        console=True, split=True)
    cases = [
        ("280 trickled 1 MiB note writes at 2 KiB/s",
         lambda s: TrickledBodies(s, [(MIB, 4096)] * 280), {}),
        ("a trickled 64 MiB body (48 sent) beside 215 of 1 MiB",
         lambda s: TrickledBodies(s, [(64 * MIB, 48 * MIB)] + [(MIB, 4096)] * 215), {}),
        ("64 MiB strings to /document/note, one loop", large_string_reads, {"cores": ONE_CORE}),
        ("logins replayed from 249 addresses", replayed_logins_many, {}),
        ("the same on connections that named a session", former_sessions_logins, {})]
    for name, attack, options in cases:
        attempt(name, lambda: run_case(name, attack, **options))
    attempt("a user's idle connection beside 300 from its address", kept_connection_runs)
    attempt("a stalled download with a ping after it", stalled_download)
    attempt("four %d MiB uploads at once" % UPLOAD_MIB, side_by_side_uploads)


if __name__ == "__main__":
    try:
        main()
    except Interrupted:
        sys.exit("interrupted")
