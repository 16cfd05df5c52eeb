"""The held-bytes benchmark's client (run by held_bytes_bench.sh): CONNECTIONS
TLS connections to QbSyncServer on loopback, from 127.0.0.2-9, every one
with the session of a logged-in user, half of them holding a small reply
unread and half a gzip body half sent; once all are set, the server's
resident memory is sampled until it settles and its peak printed.

    python3 held_bytes_bench.py PORT SERVER_PID CONNECTIONS PROCESSES USERS LOG

- A reply connection asks for a receive buffer of 4 KiB and a segment size
  of 536 bytes (so the kernel's buffers on both ends take about 100 KB) and
  pipelines PIPELINED "GET /user/list" requests as "admin" (each reply about
  12 KB: the run makes 200 users), reading nothing: the kernel's buffers
  fill and the server holds the last reply.
- A gzip connection, as one of USERS users, sends "/document/note/write"
  with "Content-Encoding: gzip" and the first half of a body of about 42 KB
  coded (random letters) that inflates to 64 KiB, then nothing.
Printed: "SET <seconds>" once every connection is set, then
"RSS <VmRSS KB> HWM <VmHWM KB>" once the resident memory has settled, and
how many bodies and replies the server's log (LOG, level 4) shows cut for
their pace or refused by then (the pace windows are 30 s: the connections
must be set sooner).
"""

import gzip
import hashlib
import json
import multiprocessing
import os
import random
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_api import Api, user_api  # noqa: E402

PIPELINED = 24
LIST_USERS = 200
ADDRESSES = ["127.0.0.%d" % i for i in range(2, 10)]
# The server's log lines of a body or reply cut for its pace, or refused.
CUT_TEXTS = ("slower than", "not complete in time", "peer stopped reading",
             "reads too slowly", "503 Service", "408 Request")
# "both" (half and half, as above), or every connection "reply", "gzip",
# "idle" (one "/ping" answered and read, then nothing) or "lines" (a head of
# 60 KiB in 15,000 header lines "X:" for a body of 100 bytes, not sent).
KIND = os.environ.get("KIND", "both")


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def gzip_body():
    """A note write whose JSON inflates to 64 KiB; its text does not repeat,
    so the coded bytes are many."""
    rng = random.Random(7)
    text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(64 * 1024 - 60))
    return gzip.compress(json.dumps({"id": 1, "note": "n", "text": text}).encode(), 9)


def connect(port, index, small_buffers):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_buffers:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    raw.bind((ADDRESSES[index % len(ADDRESSES)], 0))
    raw.settimeout(120)
    raw.connect(("127.0.0.1", port))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(raw)


def hold(port, indexes, admin_session, sessions, body, ready, done):
    """Opens and sets the connections of |indexes|, tells |ready|, keeps them
    until |done| is set."""
    held = []
    for i in indexes:
        kind = KIND if KIND != "both" else ("reply" if i % 2 == 0 else "gzip")
        s = connect(port, i, kind == "reply")
        if kind == "idle":
            s.sendall(b"POST /ping HTTP/1.1\r\nAuth: session=%s\r\n\r\n" % admin_session)
            s.recv(65536)
        elif kind == "lines":
            head = (b"POST /document/note/write HTTP/1.1\r\nAuth: session=%s\r\n"
                    b"Content-Length: 100\r\n" % sessions[i % len(sessions)])
            s.sendall(head + b"X:\r\n" * ((60 * 1024 - len(head)) // 4) + b"\r\n")
        elif kind == "reply":
            request = b"GET /user/list HTTP/1.1\r\nAuth: session=%s\r\n\r\n" % admin_session
            s.sendall(request * PIPELINED)
        else:
            session = sessions[i % len(sessions)]
            head = (b"POST /document/note/write HTTP/1.1\r\nAuth: session=%s\r\n"
                    b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % (session, len(body)))
            s.sendall(head + body[:len(body) // 2])
        held.append(s)
    ready.put(len(held))
    done.wait()
    for s in held:
        s.close()


def main():
    port, server_pid, connections, processes, users = (int(a) for a in sys.argv[1:6])
    log_path = sys.argv[6]
    admin = Api(port)
    admin.login()
    for n in range(LIST_USERS):
        name = "held-bytes-list-user-%04d" % n
        pw_hash = hashlib.sha256(name.encode()).hexdigest()
        admin.call("/user/create", {"user": name, "hash": pw_hash})
    sessions = [user_api(admin, port, "held-bytes-%d" % n).session.encode()
                for n in range(users)]
    body = gzip_body()
    ready = multiprocessing.Queue()
    done = multiprocessing.Event()
    start = time.monotonic()
    workers = [multiprocessing.Process(
        target=hold, args=(port, range(p, connections, processes), admin.session.encode(),
                           sessions, body, ready, done)) for p in range(processes)]
    for w in workers:
        w.start()
    opened = sum(ready.get(timeout=600) for _ in workers)
    print("SET %.1f s, %d connections" % (time.monotonic() - start, opened), flush=True)
    # Settled: no new peak for 2 s.
    last, steady = -1, 0
    while steady < 20:
        time.sleep(0.1)
        hwm = status_kb(server_pid, "VmHWM")
        steady = steady + 1 if hwm == last else 0
        last = hwm
    print("RSS %d HWM %d" % (status_kb(server_pid, "VmRSS"), status_kb(server_pid, "VmHWM")),
          flush=True)
    with open(log_path, errors="replace") as f:
        lines = f.readlines()
    cut = {t: sum(1 for line in lines if t in line) for t in CUT_TEXTS}
    print("CUT %d bodies or replies cut or refused before the sample %s"
          % (sum(cut.values()), {t: n for t, n in cut.items() if n}), flush=True)
    done.set()
    for w in workers:
        w.join()


if __name__ == "__main__":
    main()
