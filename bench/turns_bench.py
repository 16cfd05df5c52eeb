"""The Python part of turns_bench.sh: principals taking turns at the
server, black box, each case with the server on each of CORE_MODES, and
with BASE set on an older build too, in the same run:

- P, A and B at a document's lock: three users write notes of one
  document ("/document/note/write": the save holds the lock), P on two
  connections, A and B on one each, each sending its next write as soon
  as its last is answered, for SECONDS: each one's answered writes and P's
  share (goal >= 30 %), and every answer not 200;
- P, A and B at the workers' queue: the same shape, each user reading
  ("Accept-Encoding: gzip") a NOTE_KIB KiB note of a document of its own,
  which the workers code: P's share (goal >= 30 %);
- a user's large download at a loop: one "/document/download" of a
  DOWNLOAD_NOTES-note ".qbd", alone (median of 3) and beside PINGERS users
  each sending "/ping" one request at a time (the next as soon as the last
  is answered): the ratio (goal <= PINGERS + 1, their fair share; a
  download not whole after DOWNLOAD_LIMIT (300) seconds is cut there) and
  the pings answered otherwise or cut (goal: none).

Arguments: the server program, qb_make_document, a work folder.
Environment: as attack_turns_bench.py's (SERVER_CORES, ONE_CORE,
ATTACK_CORES, VICTIM_CORES (this process's: the download's reader),
NOTE_KIB, DOWNLOAD_NOTES, ONLY), and CORE_MODES (default
"1,4"), BASE (an older server program, run beside ours), SECONDS (20),
PINGERS (64), PING_PROCESSES (their processes, 16), DOWNLOAD_LIMIT (300)."""

import json
import multiprocessing
import os
import re
import resource
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import attack_connections_bench as acb  # noqa: E402
from attack_turns_bench import (  # noqa: E402
    Interrupted, api_of, attempt, download_document, head, mode_cores, mode_name, on_sigterm,
    words)
from bench_api import fail, user_api  # noqa: E402

BASE = os.environ.get("BASE", "")
CORE_MODES = os.environ.get("CORE_MODES", "1,4")
SECONDS = float(os.environ.get("SECONDS", "20"))
PINGERS = int(os.environ.get("PINGERS", "64"))
DOWNLOAD_LIMIT = float(os.environ.get("DOWNLOAD_LIMIT", "300"))
# Processes the pingers' connections are spread over: each answered ping is
# sent again at once, as fast as a process can.
PING_PROCESSES = int(os.environ.get("PING_PROCESSES", "16"))
NOTE_KIB = int(os.environ.get("NOTE_KIB", "56"))
# Connections of each principal: P keeps two requests waiting.
SHAPE = (("P", 2), ("A", 1), ("B", 1))
SHARE_GOAL = 30.0


def selected(name):
    return any(part in name for part in acb.ONLY.split(","))


def start_server(program, cores):
    """A Server (attack_connections_bench.py) of |program| on |cores|."""
    ours = acb.SERVER
    acb.SERVER = program
    try:
        return acb.Server(cores=cores)
    finally:
        acb.SERVER = ours


class Kept:
    """|requests| kept outstanding, one a connection, each sent again as soon
    as it is answered (attack_connections_bench.keep_outstanding), from a
    process of their own; counts by outcome."""

    def __init__(self, port, requests):
        self.stopped = multiprocessing.Event()
        self.answered = multiprocessing.Value("l", 0)
        self.refused = multiprocessing.Value("l", 0)
        self.closed = multiprocessing.Value("l", 0)
        self.process = multiprocessing.Process(target=acb.keep_outstanding, args=(
            port, requests, self.stopped, self.answered, self.refused, self.closed),
            daemon=True)
        self.process.start()

    def stop(self):
        self.stopped.set()
        self.process.join()

    def counts(self):
        return self.answered.value, self.refused.value, self.closed.value


def principals(server, request_of):
    """The users P, A and B (made on |server|), each with its connections of
    SHAPE sending request_of(api, name) again and again, for SECONDS; the
    counts of each, by name."""
    admin = api_of(server)
    requests = {}
    for name, connections in SHAPE:
        api = user_api(admin, server.port, "user" + name)
        requests[name] = [request_of(api, name)] * connections
        api.conn.close()
    admin.conn.close()
    kept = {name: Kept(server.port, requests[name]) for name, _ in SHAPE}
    try:
        time.sleep(SECONDS)
    finally:
        for k in kept.values():
            k.stop()
    return {name: k.counts() for name, k in kept.items()}


def note_writes(server):
    """Each principal writes a note of its own of the server's document."""
    api = api_of(server)
    notes = api.tree(server.doc)["notes"]
    api.conn.close()
    own = {name: notes[1 + i]["id"] for i, (name, _) in enumerate(SHAPE)}

    def request_of(api, name):
        selector = {"id": server.doc, "password": "", "note": own[name]}
        html = api.call("/document/note", selector).decode()
        html = re.sub(r"(<DD>\s*)[^<]*", lambda m: m.group(1) + "written by " + name, html,
                      count=1)
        body = json.dumps(dict(selector, data=html)).encode()
        return head("/document/note/write", api.session, len(body)) + body
    return principals(server, request_of)


def gzip_reads(server):
    """Each principal reads a NOTE_KIB KiB note of a document of its own,
    gzip-coded."""
    text = words(NOTE_KIB * 1024)

    def request_of(api, name):
        doc = api.store("own%s.qbd" % name, os.path.join(acb.WORK, "doc.qbd"))
        note = api.tree(doc)["notes"][1]["id"]
        selector = {"id": doc, "password": "", "note": note}
        html = api.call("/document/note", selector).decode()
        html = re.sub(r"(<DD>\s*)[^<]*", lambda m: m.group(1) + text, html, count=1)
        api.call("/document/note/write", dict(selector, data=html))
        body = json.dumps(selector).encode()
        return head("/document/note", api.session, len(body), "Accept-Encoding: gzip\r\n") + body
    return principals(server, request_of)


def print_shares(label, counts):
    total = sum(answered for answered, _, _ in counts.values())
    share = 100.0 * counts["P"][0] / total if total else 0.0
    others = sum(refused + closed for _, refused, closed in counts.values())
    print("%-44s %s  P's share %5.1f %% (goal >= %.0f %%)%s  [answered otherwise or cut: %d]" % (
        label, "  ".join("%s %5d" % (name, counts[name][0]) for name, _ in SHAPE), share,
        SHARE_GOAL, "" if share >= SHARE_GOAL else "  MISSED", others), flush=True)
    return share


def download_seconds(server, request, size):
    """Seconds of one download of |size| bytes of body, read as fast as
    Python can; past DOWNLOAD_LIMIT seconds, that limit (the bytes it had
    noted)."""
    tls = acb.tls_from(server.port, "127.0.0.2")
    tls.settimeout(1)
    view = memoryview(bytearray(1 << 20))
    start = time.monotonic()
    tls.sendall(request)
    got, head_seen, length = 0, bytearray(), size
    while True:
        if time.monotonic() - start > DOWNLOAD_LIMIT:
            tls.close()
            download_seconds.cut = got
            return DOWNLOAD_LIMIT
        try:
            count = tls.recv_into(view)
        except TimeoutError:
            continue
        if count == 0:
            raise ConnectionError("closed")
        if head_seen is not None:
            head_seen += view[:count]
            end = head_seen.find(b"\r\n\r\n")
            if end < 0:
                continue
            if not head_seen.startswith(b"HTTP/1.1 200"):
                raise ConnectionError("download answered " + head_seen[:12].decode())
            length = int(re.search(rb"\r\ncontent-length: *(\d+)", bytes(head_seen[:end]),
                                   re.IGNORECASE).group(1))
            got, head_seen = len(head_seen) - end - 4, None
        else:
            got += count
        if got >= length:
            break
    seconds = time.monotonic() - start
    tls.close()
    if length != size:
        fail("the download had %d bytes, not %d" % (length, size))
    return seconds


def download_beside_pings(server):
    """The download alone (median of 3), then beside PINGERS users' pings;
    (alone, beside, the pings' counts)."""
    path = download_document()
    api = api_of(server)
    doc = api.store("download.qbd", path)
    size = len(api.call("/document/download", {"id": doc}))
    body = json.dumps({"id": doc}).encode()
    request = head("/document/download", server.session, len(body)) + body
    alone = statistics.median(download_seconds(server, request, size) for _ in range(3))
    download_seconds.cut = None
    pings = []
    for i in range(PINGERS):
        user = user_api(api, server.port, "pinger%d" % i)
        pings.append(head("/ping", user.session, 0))
        user.conn.close()
    api.conn.close()
    kept = [Kept(server.port, pings[i::PING_PROCESSES]) for i in range(PING_PROCESSES)]
    try:
        # Every pinger answered once: all of them come and go.
        deadline = time.monotonic() + 300
        while sum(k.answered.value for k in kept) < PINGERS and time.monotonic() < deadline:
            time.sleep(0.1)
        beside = download_seconds(server, request, size)
    finally:
        for k in kept:
            k.stop()
    counts = [sum(k.counts()[i] for k in kept) for i in range(3)]
    return alone, beside, counts, download_seconds.cut, size


def run_builds(name, mode, measure, show):
    """|measure| on our server, then on BASE's when set, in |mode|; each
    result shown by show(label, result)."""
    builds = [("ours", acb.SERVER)] + ([("base", BASE)] if BASE else [])
    results = {}
    for build, program in builds:
        label = "%s [%s, %s]" % (name, mode_name(mode), build)
        if not selected(label):
            continue

        def run(program=program, label=label, build=build):
            server = start_server(program, mode_cores(mode))
            try:
                results[build] = show(label, measure(server))
            finally:
                server.stop()
        attempt(label, run)
    return results


def show_download(label, result):
    alone, beside, (answered, refused, closed), cut, size = result
    ratio = beside / alone
    print("%-44s alone %6.3f s  beside %d pingers %7.3f s%s  ratio %s%6.1fx (goal <= %dx)%s  "
          "[pings answered %d, otherwise %d, cut %d (goal: none)%s]" % (
              label, alone, PINGERS, beside,
              "" if cut is None else " (not whole: %.1f of %.1f MB)" % (cut / 1e6, size / 1e6),
              "" if cut is None else ">", ratio, PINGERS + 1,
              "" if ratio <= PINGERS + 1 and cut is None else "  MISSED", answered, refused,
              closed, "" if refused + closed == 0 else "  MISSED"), flush=True)
    return ratio


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    if acb.VICTIM_CORES:
        # The download's reader (this process) apart from the pingers.
        os.sched_setaffinity(0, acb.core_set(acb.VICTIM_CORES))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    acb.subprocess.run([acb.MAKE_DOCUMENT, os.path.join(acb.WORK, "doc.qbd"), "1000"],
                       check=True)
    print("server cores by mode: %s" % "; ".join(
        "%s = %s" % (mode_name(mode), mode_cores(mode)) for mode in CORE_MODES.split(",")))
    for mode in CORE_MODES.split(","):
        mode = mode.strip()
        run_builds("P/A/B at a document's lock (note writes)", mode, note_writes, print_shares)
        run_builds("P/A/B at the workers' queue (gzip reads)", mode, gzip_reads, print_shares)
        run_builds("a download beside %d pinging users" % PINGERS, mode, download_beside_pings,
                   show_download)


if __name__ == "__main__":
    try:
        main()
    except Interrupted:
        sys.exit("interrupted")
