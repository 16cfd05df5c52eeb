"""Processors used by gzip-coded reads of large notes: 8 users, each on 2
kept-alive TLS connections, read their own note of 20 MB ("/document/note",
"Accept-Encoding: gzip") again and again for a while, with the server on
CORES processors; meanwhile another user logs in on a new connection and
reads a small note, again and again. Prints the reads served, the server's
processor time over the reads (in cores), its threads' processor time by
name, and the other user's login+read times beside an idle one.

    python3 bench/gzip_reads_cores_bench.py SERVER QB_MAKE_DOCUMENT [CORES] [SECONDS] [PEER]

PEER, another build of the server (an older commit's), runs the same work
after SERVER, and the ratios of the two are printed."""

import hashlib
import json
import os
import random
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import qb_e2e  # noqa: E402
from bench_api import Api, user_api  # noqa: E402

NOTE_BYTES = 20 * 1000 * 1000
USERS = 8
CONNECTIONS = 2
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(path):
    with open(path) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), text[text.index("(") + 1:text.rindex(")")]


def threads_cpu(pid):
    """{thread id: (name, ticks)} of the process's threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            ticks, name = cpu_ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            continue
        out[tid] = (name, ticks)
    return out


def words(count, seed):
    """|count| letters of lower-case words: text that gzip works on."""
    rng = random.Random(seed)
    parts, size = [], 0
    while size < count:
        w = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
        parts.append(w)
        size += len(w) + 1
    return " ".join(parts)[:count]


def store_own(api, path, name, text):
    doc = json.loads(api.call("/document/create", {"name": name + ".qbd", "uid": name,
                                                   "title": name}))["id"]
    with open(path, "rb") as f:
        api.call("/document/upload/%d" % doc, f.read(), "PUT")
    tree = json.loads(api.call("/document/tree", {"id": doc, "password": ""}))
    selector = {"id": doc, "password": "", "note": tree["notes"][0]["id"]}
    html = api.call("/document/note", selector).decode()
    api.call("/document/note/write", dict(selector, data=re.sub(
        r"Text of note \d+\.", lambda _: text, html, count=1)))
    return selector


def reader(api, selector, until, counts, lock):
    body = json.dumps(selector)
    while time.monotonic() < until:
        try:
            api.conn.request("POST", "/document/note", body,
                             {"Auth": "session=" + api.session, "Accept-Encoding": "gzip"})
            reply = api.conn.getresponse()
            reply.read()
            status = reply.status
        except OSError as e:
            status = type(e).__name__
            api.conn.close()
        with lock:
            counts[status] = counts.get(status, 0) + 1


def login_read(port, selector):
    """Seconds of a login on a new connection and a small read; the statuses."""
    name = "other"
    pw_hash = hashlib.sha256(("%s:bench" % name).encode()).hexdigest()
    start = time.monotonic()
    api = Api(port)
    nonce = os.urandom(32).hex()
    auth = hashlib.sha256(("%s:%s:%s" % (name, pw_hash, nonce)).encode()).hexdigest()
    api.conn.request("POST", "/login", json.dumps(
        {"user": name, "nonce": nonce, "auth": auth, "protocol": "2"}))
    login = api.conn.getresponse()
    login.read()
    value = login.getheader("Auth") or ""
    read_status = None
    if login.status == 200:
        api.conn.request("POST", "/document/note", json.dumps(selector),
                         {"Auth": value})
        reply = api.conn.getresponse()
        reply.read()
        read_status = reply.status
    api.conn.close()
    return time.monotonic() - start, login.status, read_status


def other_loop(port, selector, until, results):
    while time.monotonic() < until:
        results.append(login_read(port, selector))
        time.sleep(0.5)


def run(server_path, maker, cores, seconds):
    """One server's run; prints its lines and gives (reads served, cores used,
    the other user's slowest login+read)."""
    qb_e2e.SERVER = server_path
    admin_hash = hashlib.sha256(b"admin:bench").hexdigest()
    home, server, port, _ = qb_e2e.start_admin_server(
        "bench", config={"Logging": {"LogScreenLevel": int(os.environ.get("QB_BENCH_LEVEL", "4"))}},
        preexec=lambda: os.sched_setaffinity(0, set(range(cores))))
    try:
        small = os.path.join(home.root, "small.qbd")
        qb_e2e.subprocess.run([maker, small, "1"], check=True)
        admin = Api(port)
        admin.login("admin", admin_hash)
        apis = []
        for u in range(USERS):
            first = user_api(admin, port, "reader%d" % u)
            selector = store_own(first, small, "large%d" % u, words(NOTE_BYTES, u))
            apis.append((first, selector))
            for _ in range(CONNECTIONS - 1):
                apis.append((user_api(admin, port, "reader%d" % u), selector))
        other = user_api(admin, port, "other")
        other_selector = store_own(other, small, "small", "short text")
        idle = min(login_read(port, other_selector)[0] for _ in range(5))
        pid = server.proc.pid
        counts, lock, others = {}, threading.Lock(), []
        before_all, before = cpu_ticks("/proc/%d/stat" % pid)[0], threads_cpu(pid)
        started = time.monotonic()
        print("%s: reads start, server pid %d" % (server_path, pid), flush=True)
        until = started + seconds
        threads = [threading.Thread(target=reader, args=(api, sel, until, counts, lock))
                   for api, sel in apis]
        threads.append(threading.Thread(target=other_loop, args=(port, other_selector, until,
                                                                 others)))
        for t in threads:
            t.start()
        time.sleep(seconds)
        after_all, after = cpu_ticks("/proc/%d/stat" % pid)[0], threads_cpu(pid)
        elapsed = time.monotonic() - started
        for t in threads:
            t.join()
        used = (after_all - before_all) / TICKS / elapsed
        by_name = {}
        for tid, (name, ticks) in after.items():
            by_name.setdefault(name, []).append(ticks - before.get(tid, (name, 0))[1])
        print("  cores %d, %.0f s: large gzip reads by status %s; server used %.2f cores" % (
            cores, elapsed, counts, used))
        for name, spent in sorted(by_name.items()):
            busy = sorted((u for u in spent if u > 0), reverse=True)
            print("  threads %-16s %2d (%2d busy): %.2f cores; busiest %s" % (
                name, len(spent), len(busy), sum(spent) / TICKS / elapsed,
                ["%.2f" % (u / TICKS / elapsed) for u in busy[:6]]))
        times = sorted(t for t, _, _ in others)
        statuses = {}
        for _, login, read in others:
            statuses[(login, read)] = statuses.get((login, read), 0) + 1
        slowest = times[-1] if times else -1
        if times:
            print("  other user's login+read: %d, idle %.4f s, median %.3f s, slowest %.3f s "
                  "(%.0fx idle), (login, read) statuses %s" % (
                      len(times), idle, times[len(times) // 2], slowest, slowest / idle,
                      statuses))
        return counts.get(200, 0), used, slowest
    finally:
        server.kill()
        if os.environ.get("QB_BENCH_LOG"):
            qb_e2e.shutil.copy(server.log_path, os.environ["QB_BENCH_LOG"])
        home.remove()


def main():
    server_path, maker = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    cores = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
    peer = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None
    ours = run(server_path, maker, cores, seconds)
    if peer is None:
        return
    theirs = run(peer, maker, cores, seconds)
    print("ours / peer: reads served %.2f, cores used %.2f, other user's slowest login+read "
          "%.2f" % tuple(a / b if b > 0 else float("inf") for a, b in zip(ours, theirs)))


if __name__ == "__main__":
    main()
