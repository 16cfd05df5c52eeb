"""The Python part of attack_turns_bench.sh: the attacks on the loops'
turns and the body budget, each beside another user's login plus note read
(a new TLS connection, "/login", "/document/note", close), timed on an idle
server and during the attack on the same server: the ratio of the medians,
as attack_connections_bench.py prints it (whose server, victim and floods
this uses). Then a logged-in user's idle connection beside a flood from its
own address, counted over RUNS runs, and two faults of a stalled reply and
of uploads growing side by side, as a client sees them.

Arguments: the server program, qb_make_document, a work folder.
Environment: as attack_connections_bench.py's (SAMPLES, SPACING,
SERVER_CORES, ATTACK_PROCESSES, ATTACK_CORES, VICTIM_CORES, ONLY), and
PIPELINE (requests a write of the pipelined attacks, 16), NOTE_KIB (the
attacker's note, 56), ONE_CORE (the core of the one-loop server, the first
of SERVER_CORES or 0), RUNS (of the kept-connection count, 20),
STALL_SECONDS (the stalled reply's measure, 20) and UPLOAD_MIB (each of the
four uploads, 1000)."""

import hashlib
import json
import os
import random
import re
import resource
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
    MAKE_DOCUMENT, Server, core_set, cpu_seconds, read_heads, replayed_logins_many, run_case,
    tls_from)
from bench_api import Api, fail  # noqa: E402

PIPELINE = int(os.environ.get("PIPELINE", "16"))
NOTE_KIB = int(os.environ.get("NOTE_KIB", "56"))
ONE_CORE = os.environ.get("ONE_CORE", str(min(core_set(SERVER_CORES) or {0})))
RUNS = int(os.environ.get("RUNS", "20"))
STALL_SECONDS = float(os.environ.get("STALL_SECONDS", "20"))
UPLOAD_MIB = int(os.environ.get("UPLOAD_MIB", "1000"))
# The attacks' own address (the other user comes from 127.0.0.1).
ATTACKER = "127.0.0.2"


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


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), "1000"], check=True)
    print("another user's login plus a note read, attacked median / idle median")
    for connections in (30, 300, 1000):
        run_case("gzip reads of a %d KiB note, %d x %d pipelined" % (NOTE_KIB, connections,
                                                                     PIPELINE),
                 gzip_reads(connections), split=True)
    run_case("pings, 1,000 connections x %d pipelined" % PIPELINE, pings(1000))
    run_case("280 trickled 1 MiB note writes at 2 KiB/s",
             lambda s: TrickledBodies(s, [(MIB, 4096)] * 280))
    run_case("a trickled 64 MiB body (48 sent) beside 215 of 1 MiB",
             lambda s: TrickledBodies(s, [(64 * MIB, 48 * MIB)] + [(MIB, 4096)] * 215))
    run_case("64 MiB strings to /document/note, one loop", large_string_reads,
             cores=ONE_CORE)
    run_case("logins replayed from 249 addresses", replayed_logins_many)
    run_case("the same on connections that named a session", former_sessions_logins)
    kept_connection_runs()
    stalled_download()
    side_by_side_uploads()


if __name__ == "__main__":
    main()
