"""Memory of replies built at once: USERS (8) users, each on 2 kept-alive
TLS connections, read their own note of NOTE_BYTES (100 MB) ("/document/note",
in a document made by qb_make_document and uploaded) again and again for a
while, with MaxOpenDocumentBytes 1 GiB; meanwhile another user
reads a note of a small document. Prints the server's peak resident memory
(VmHWM, reset once the set-up is done), the ceiling it should stay under (MaxOpenDocumentBytes + the body
budget + the reply budget + 64 MiB), the reads done by status, and the
other user's slowest read.

    python3 bench/reply_room_rss_bench.py SERVER QB_MAKE_DOCUMENT [CORES] [SECONDS]

CORES (default 4) are the processors the server may run on; run it for the
old and the new server in the same period and compare the lines."""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import qb_e2e  # noqa: E402
from bench_api import Api, user_api  # noqa: E402

MIB = 1 << 20
NOTE_BYTES = int(os.environ.get("NOTE_BYTES", 100 * 1000 * 1000))
USERS = int(os.environ.get("USERS", "8"))
CONNECTIONS = 2
BOUND = 1 << 30
CEILING = BOUND + 256 * MIB + 32 * MIB + 64 * MIB


def peak_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def store_own(api, maker, folder, name, text_bytes):
    """A document of the user's own, made by |maker| with one note of
    |text_bytes| letters (a note write that large is more than one request
    may hold in memory with its parse); the note's selector."""
    path = os.path.join(folder, name + ".qbd")
    subprocess.run([maker, "--bomb", path, str(text_bytes)], check=True)
    doc = json.loads(api.call("/document/create", {"name": name + ".qbd", "uid": name,
                                                   "title": name}))["id"]
    with open(path, "rb") as f:
        api.call("/document/upload/%d" % doc, f.read(), "PUT")
    os.remove(path)
    tree = json.loads(api.call("/document/tree", {"id": doc, "password": ""}))
    return {"id": doc, "password": "", "note": tree["notes"][0]["id"]}


def reader(api, selector, until, counts, lock, times=None):
    body = json.dumps(selector)
    while time.monotonic() < until:
        start = time.monotonic()
        try:
            api.conn.request("POST", "/document/note", body, {"Auth": "session=" + api.session})
            reply = api.conn.getresponse()
            size = len(reply.read())
            status = reply.status
        except OSError as e:
            status, size = type(e).__name__, 0
            api.conn.close()
        with lock:
            counts[status] = counts.get(status, 0) + 1
            if times is not None:
                times.append(time.monotonic() - start)


def main():
    server_path, maker = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    cores = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 40.0
    qb_e2e.SERVER = server_path
    admin_hash = hashlib.sha256(b"admin:bench").hexdigest()
    home, server, port, _ = qb_e2e.start_admin_server(
        # Level 4 at least: the start-up banner that gives the port is a
        # level 4 line.
        "bench", config={"Service": {"MaxOpenDocumentBytes": str(BOUND)},
                         "Logging": {"LogScreenLevel": int(os.environ.get("QB_BENCH_LEVEL", "4"))}},
        preexec=lambda: os.sched_setaffinity(0, set(range(cores))))
    try:
        admin = Api(port)
        admin.login("admin", admin_hash)
        apis = []
        for u in range(USERS):
            first = user_api(admin, port, "reader%d" % u)
            selector = store_own(first, maker, home.root, "large%d" % u, NOTE_BYTES)
            apis.append((first, selector))
            for _ in range(CONNECTIONS - 1):
                apis.append((user_api(admin, port, "reader%d" % u), selector))
        other = user_api(admin, port, "other")
        other_selector = store_own(other, maker, home.root, "small", 100)
        # The set-up's peak (its 100 MB note writes) is not the reads'.
        with open("/proc/%d/clear_refs" % server.proc.pid, "w") as f:
            f.write("5")
        base = peak_rss(server.proc.pid)
        counts, other_counts, times, lock = {}, {}, [], threading.Lock()
        until = time.monotonic() + seconds
        threads = [threading.Thread(target=reader, args=(api, sel, until, counts, lock))
                   for api, sel in apis]
        threads.append(threading.Thread(target=reader, args=(
            other, other_selector, until, other_counts, lock, times)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = peak_rss(server.proc.pid)
        print("cores %d, %d s: peak RSS %d MiB (at the reads' start %d MiB), ceiling %d MiB, %s" % (
            cores, seconds, peak // MIB, base // MIB, CEILING // MIB,
            "within" if peak <= CEILING else "OVER"))
        print("large reads by status: %s" % counts)
        print("other user's reads by status: %s, slowest %.2f s" % (
            other_counts, max(times) if times else -1))
    finally:
        server.kill()
        if os.environ.get("QB_BENCH_LOG"):  # the server's log, kept
            qb_e2e.shutil.copy(server.log_path, os.environ["QB_BENCH_LOG"])
        home.remove()


if __name__ == "__main__":
    main()
