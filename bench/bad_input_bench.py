"""The Python part of bad_input_bench.sh: bad and oversize request bodies
and heads, each sent to a fresh QbSyncServer (MaxOpenDocumentBytes 100 MiB,
MaxRequestBytes at its default of 1 GiB) by an account of its own, for the
server and a baseline server in the same run, on each set of cores given.
For each input it prints the statuses, the seconds until the answer, the
server's peak resident memory while the input was sent (VmHWM, reset once
the set-up is done) and its ratio to the ceiling (MaxOpenDocumentBytes +
the 256 MiB body budget + the 32 MiB of replies + 64 MiB = 452 MiB),
another user's login and note read after it (status, seconds), and PASS
when the statuses are the goal's (200 for an honest write; 413 or 503 for
a well-formed body that is merely large, never 400 or 500; 201 for an
upload within MaxRequestBytes, which the route stores as it is), the peak is
within the ceiling, the server lives and the other user's read is 200. The
server's line also gives its peak and time over the baseline's.

Arguments: the server program, qb_make_document, a work folder, the
baseline server program.
Environment: CORE_SETS (taskset lists of the server's cores apart by
blanks, "4 4-7"), ONLY (texts apart by commas: only the inputs whose name
holds one run; empty: all), ANSWER_SECONDS (the longest wait for an
answer, 120)."""

import functools
import http.client
import os
import select
import ssl
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_connections_bench import (  # noqa: E402
    MAKE_DOCUMENT, MIB, WORK, Server, VictimRefused, tls_socket)
from attack_turns_bench import api_of  # noqa: E402
from bench_api import user_api  # noqa: E402
from reply_room_rss_bench import peak_rss  # noqa: E402
from room_bench import NoteText, own_document, text_of  # noqa: E402

BASELINE = os.path.abspath(sys.argv[4])
CORE_SETS = os.environ.get("CORE_SETS", "4 4-7").split()
ONLY = os.environ.get("ONLY", "")
ANSWER_SECONDS = float(os.environ.get("ANSWER_SECONDS", "120"))
GIB = 1 << 30
BOUND = 100 * MIB
LIMIT = GIB  # MaxRequestBytes
CEILING = BOUND + 256 * MIB + 32 * MIB + 64 * MIB
SETTINGS = "[Service]\nMaxOpenDocumentBytes=%d\nMaxRequestBytes=%d\n" % (BOUND, LIMIT)
NOTE_WRITE = "/document/note/write"
MARK = "QBTEXTMARKQB"
# Statuses an input may be answered with.
BAD = {400}
TOO_LARGE = {413, 503}


def head(session, extra, path=NOTE_WRITE):
    return ("POST %s HTTP/1.1\r\nHost: bench\r\nAuth: session=%s\r\n%s\r\n" % (
        path, session, extra)).encode()


def reply_status(received):
    """The status of the reply in |received| once it is whole, else None."""
    top, found, body = bytes(received).partition(b"\r\n\r\n")
    if not found:
        return None
    length = 0
    for line in top.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return int(top.split(b" ")[1]) if len(body) >= length else None


def pump(tls, out, pieces, received):
    """One round of sending and reading on the non-blocking |tls|; whether
    the server still takes bytes."""
    wanted = [tls] if out or pieces is not None else []
    readable, writable, _ = select.select([tls], wanted, [], 0.5)
    if readable or tls.pending():
        try:
            data = tls.recv(1 << 16)
            if not data:
                raise ConnectionError("closed without an answer")
            received += data
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
    if writable:
        try:
            del out[:tls.send(out[:1 << 18])]
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        except OSError:
            return False  # refused before the end: its answer may be there
    return True


def exchange(port, first, pieces=()):
    """Sends |first| then the byte strings of |pieces| on a new TLS
    connection, reading as it goes: (the status or the error's name,
    seconds until the answer)."""
    start = time.monotonic()
    tls = tls_socket(port)
    tls.setblocking(False)
    out, pieces, received = bytearray(first), iter(pieces), bytearray()
    try:
        while reply_status(received) is None:
            if time.monotonic() - start > ANSWER_SECONDS:
                return "no answer", time.monotonic() - start
            if not out and pieces is not None:
                piece = next(pieces, None)
                if piece is None:
                    pieces = None
                else:
                    out += piece
            if not pump(tls, out, pieces, received):
                out, pieces = bytearray(), None
        return reply_status(received), time.monotonic() - start
    except (OSError, ValueError) as e:
        return type(e).__name__, time.monotonic() - start
    finally:
        tls.close()


def repeated(block, size):
    """|size| bytes of |block| repeated, in pieces."""
    whole, rest = divmod(size, len(block))
    for _ in range(whole):
        yield block
    if rest:
        yield block[:rest]


@functools.lru_cache(maxsize=None)
def gzipped(prefix, fill, size, suffix):
    """The gzip coding of |prefix|, |size| bytes of the byte |fill| and
    |suffix| (made before the timing, kept for the next server)."""
    coder = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [coder.compress(prefix)]
    parts += [coder.compress(piece) for piece in repeated(fill * MIB, size)]
    parts += [coder.compress(suffix), coder.flush()]
    return b"".join(parts)


def gzip_request(session, body):
    return head(session, "Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(body)) + body


def string_bomb(session, inflated):
    """A note write whose "data" is one string of "a", |inflated| bytes
    once the body is inflated."""
    prefix = b'{"id":1,"password":"","note":1,"data":"'
    return gzip_request(session, gzipped(prefix, b"a", inflated - len(prefix) - 2, b'"}'))


def bracket_bomb(session, inflated):
    return gzip_request(session, gzipped(b"", b"[", inflated, b""))


def note_parts(api):
    """(prefix, suffix) of a note write into a document of |api|'s user:
    its text goes between them."""
    doc, note = own_document(api, "own.qbd", os.path.join(WORK, "small.qbd"))
    prefix, _, suffix = NoteText(api, doc, note).body(MARK).partition(MARK.encode())
    return prefix, suffix


class Input:
    """A bad input: |prepare|(server, attacker api) gives the requests to
    send at once, each (first bytes, pieces); answered well with |goal|."""

    def __init__(self, name, goal, prepare):
        self.name, self.goal, self.prepare = name, goal, prepare


def plain(first):
    return lambda server, api: [(first(api.session), ())]


def text_write(size):
    def prepare(server, api):
        prefix, suffix = note_parts(api)
        length = len(prefix) + size + len(suffix)
        block = text_of(MIB).encode()
        pieces = [prefix, *repeated(block, size), suffix]
        return [(head(api.session, "Content-Length: %d\r\n" % length), pieces)]
    return prepare


def coded_text_write(size):
    def prepare(server, api):
        prefix, suffix = note_parts(api)
        body = gzipped(prefix, b"x", size, suffix)
        return [(gzip_request(api.session, body), ())]
    return prepare


def upload_bomb(inflated):
    """A document upload gzip-coded, |inflated| bytes of "a" once inflated:
    the body goes to a file, not to memory."""
    def prepare(server, api):
        doc, _ = own_document(api, "own.qbd", os.path.join(WORK, "small.qbd"))
        body = gzipped(b"", b"a", inflated, b"")
        first = ("PUT /document/upload/%d HTTP/1.1\r\nHost: bench\r\nAuth: session=%s\r\n"
                 "Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % (
                     doc, api.session, len(body))).encode()
        return [(first + body, ())]
    return prepare


def two_bombs(server, api):
    other = user_api(api_of(server), server.port, "bomber2")
    return [(string_bomb(a.session, LIMIT - MIB), ()) for a in (api, other)]


def inputs():
    big = "Content-Length: %d\r\n"
    chunked = "Transfer-Encoding: chunked\r\n"
    return [
        Input("chunked: bad size line", BAD, plain(lambda s: head(s, chunked) + b"zz\r\nab\r\n")),
        Input("chunked: no CRLF after data", BAD, plain(
            lambda s: head(s, chunked) + b"4\r\n{}{}XX3\r\n")),
        Input("chunked: size 2^70", BAD | {413}, plain(
            lambda s: head(s, chunked) + b"400000000000000000\r\n")),
        Input("Content-Length: 12x", BAD, plain(lambda s: head(s, "Content-Length: 12x\r\n"))),
        Input("Content-Length: -1", BAD, plain(lambda s: head(s, "Content-Length: -1\r\n"))),
        Input("Content-Length: 2 and 3", BAD, plain(
            lambda s: head(s, "Content-Length: 2\r\nContent-Length: 3\r\n") + b"{}")),
        Input("Content-Length: 10^30", BAD | {413}, plain(lambda s: head(s, big % 10 ** 30))),
        Input("Content-Length: 2 GiB", {413}, plain(lambda s: head(s, big % (2 * GIB)))),
        Input("head: one 80 KiB line", {431}, plain(
            lambda s: head(s, "X-Long: %s\r\n" % ("a" * 80 * 1024)))),
        Input("head: 300 lines", {431}, plain(lambda s: head(s, "X-A: b\r\n" * 300))),
        Input("JSON nested 100000 deep", BAD | {413}, plain(lambda s: head(
            s, big % 200000) + b"[" * 100000 + b"]" * 100000)),
        Input("gzip garbage", BAD, plain(lambda s: gzip_request(s, os.urandom(64 * 1024)))),
        Input("gzip bomb \"a\" string, 1 GiB - 1 MiB", TOO_LARGE, plain(
            lambda s: string_bomb(s, LIMIT - MIB))),
        Input("gzip bomb \"a\" string, 1 GiB + 1 MiB", {413}, plain(
            lambda s: string_bomb(s, LIMIT + MIB))),
        Input("gzip bomb \"[\", 1 GiB - 1 MiB", BAD | {413}, plain(
            lambda s: bracket_bomb(s, LIMIT - MIB))),
        Input("gzip bomb \"[\", 1 GiB + 1 MiB", BAD | {413}, plain(
            lambda s: bracket_bomb(s, LIMIT + MIB))),
        Input("upload gzip bomb, 1 GiB - 1 MiB", {201}, upload_bomb(LIMIT - MIB)),
        Input("upload gzip bomb, 1 GiB + 1 MiB", {413}, upload_bomb(LIMIT + MIB)),
        Input("note write, 900 MiB string gzip", TOO_LARGE, coded_text_write(900 * MIB)),
        Input("note write, 300 MiB string", TOO_LARGE, text_write(300 * MIB)),
        Input("note write, 16 MiB (honest)", {200}, text_write(16 * MIB)),
        Input("note write, 32 MiB (honest)", {200}, text_write(32 * MIB)),
        Input("note write, 64 MiB (honest)", {200}, text_write(64 * MIB)),
        Input("two bombs at once, 2 accounts", TOO_LARGE, two_bombs),
    ]


def other_read(server):
    """Another user's login and note read on a new connection: (status or
    error, seconds)."""
    server.parts = []
    try:
        return 200, server.victim_seconds()
    except VictimRefused as e:
        return str(e).rsplit(" ", 1)[-1], float("nan")
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__, float("nan")


def send_all(port, requests):
    """Sends the requests at once: their (status, seconds)."""
    results = [None] * len(requests)

    def send(i, first, pieces):
        results[i] = exchange(port, first, pieces)
    threads = [threading.Thread(target=send, args=(i, *r)) for i, r in enumerate(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def measure(program, cores, case):
    """One input on a fresh server: a dict of what the line shows."""
    server = Server(settings=SETTINGS, cores=cores, program=program)
    try:
        requests = case.prepare(server, user_api(api_of(server), server.port, "bomber1"))
        with open("/proc/%d/clear_refs" % server.proc.pid, "w") as f:
            f.write("5")
        results = send_all(server.port, requests)
        peak = peak_rss(server.proc.pid)
        alive = server.proc.poll() is None
        read = other_read(server) if alive else ("server died", float("nan"))
    finally:
        server.stop()
    statuses = [status for status, _ in results]
    ok = alive and read[0] == 200 and peak <= CEILING and all(s in case.goal for s in statuses)
    return {"statuses": statuses, "seconds": max(s for _, s in results), "peak": peak,
            "read": read, "ok": ok}


def print_line(label, case, m, peer=None):
    versus = ""
    if peer is not None:
        versus = "  peak x%.2f, time x%.2f of baseline" % (
            m["peak"] / max(peer["peak"], 1), m["seconds"] / max(peer["seconds"], 1e-3))
    print("%-8s %-36s %-13s %7.2f s %5d MiB %4.2f | other read %s %6.3f s | %s (goal %s)%s" % (
        label, case.name, "/".join(map(str, m["statuses"])), m["seconds"], m["peak"] // MIB,
        m["peak"] / CEILING, m["read"][0], m["read"][1], "PASS" if m["ok"] else "FAIL",
        "/".join(map(str, sorted(case.goal))), versus), flush=True)


def run_cores(cores, server_path):
    print("\n== server cores %s; columns: input, statuses, time to answer, peak RSS, peak / "
          "ceiling %d MiB, another user's login + note read after it" % (cores, CEILING // MIB),
          flush=True)
    for case in inputs():
        if ONLY and not any(part in case.name for part in ONLY.split(",")):
            continue
        try:
            old = measure(BASELINE, cores, case)
            new = measure(server_path, cores, case)
        except (Exception, SystemExit) as e:
            print("%-45s COULD NOT RUN: %s" % (case.name, str(e) or type(e).__name__), flush=True)
            continue
        print_line("baseline", case, old)
        print_line("server", case, new, old)


def main():
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), "200"], check=True)
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "small.qbd"), "1"], check=True)
    print("server %s\nbaseline %s\nMaxOpenDocumentBytes %d MiB, MaxRequestBytes %d MiB, "
          "ceiling %d MiB" % (sys.argv[1], BASELINE, BOUND // MIB, LIMIT // MIB, CEILING // MIB))
    for cores in CORE_SETS:
        run_cores(cores, os.path.abspath(sys.argv[1]))


if __name__ == "__main__":
    main()
