#pragma once

// A TLS client in Python 3 (its ssl module on the system's OpenSSL), the
// independent peer of the server tests. Arguments: port, TLS version ("1.0",
// "1.2", "1.3" or "any") and a scenario:
//   requests <eof-wait-seconds>: stdin lines "<replies> <hex bytes>" are sent
//       on one connection, each followed by reading that many replies
//       (framed by Content-Length), and lines "sleep <s>" pause the client;
//       prints "VERSION v", "REPLY <hex>" per
//       reply and finally "EOF 1" when the server closed the connection
//       within the wait, else "EOF 0".
//   pool: opens 15 kept-alive connections (one request each), lets them idle
//       3 s, then opens a 16th; prints "OPEN n", "SIXTEENTH served|closed"
//       with "WAITED s" (seconds to its reply), then "AGAIN n": how many of
//       the 15 still answer a request.
//   concurrent <n> <path> [<sources>]: n clients at once, each a new
//       connection with one request, client i from the local address
//       127.0.0.<1 + i % sources> (sources 1 by default); prints "OK k"
//       (replies with status 200), "REFUSED r" and "UNAVAILABLE u" (503).
//   slowhead <gap>: sends a head one byte every gap seconds; prints "EOF s"
//       with the seconds until the server closed the connection.
//   slowbody <method> <path> <length> <gap>: sends a head with that
//       Content-Length, then one body byte every gap seconds until the body
//       is sent or the server answers or closes; prints "SENT n" (body bytes
//       sent), "AFTER s" (seconds from the head to the answer or close) and
//       "REPLY <hex>" (the reply; empty when closed without one).
//   hold: one request, prints "READY", then waits up to 120 s for the
//       server to close the connection and prints "EOF 1" (or "EOF 0").
//   gzip: POST /echo through http.client with a gzip body, asking for a
//       gzip reply; prints "STATUS n", "ENCODING e", "SAME 1|0"; then a
//       body that does not inflate, printing "BROKEN n".
//   newcomer: opens 15 kept-alive connections (one request each); prints
//       "IDLE s", the seconds a new connection takes to its first reply
//       while they idle; then the 15 send requests back to back, and
//       "BUSY s" is the same for a new connection meanwhile; finally "BUSY_DONE
//       n", the requests the 15 got answered, and "FAILED f".
//   stall <path> <seconds>: asks for path, reads the reply's first byte,
//       then nothing for that long, then reads to the end of the
//       connection; prints "GOT n" (bytes read).
//   resume: a connection, one request, then a new connection offering the
//       first one's session; prints "REUSED 1|0" and "REPLY <hex>".
//   keep <source> <connections> <path>: that many connections from the
//       local address source, each sending "GET path" again as soon as its
//       last is answered, until an answer is not 200 or the connection
//       ends; prints "ANSWERED k", the 200s, at the end.

namespace qbtest {

constexpr char kPythonTlsClient[] = R"PY(
import gzip, http.client, socket, ssl, sys, time

port = int(sys.argv[1])
tls = sys.argv[2]
scenario = sys.argv[3]

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
if tls == "1.0":
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.maximum_version = ssl.TLSVersion.TLSv1
elif tls == "1.2":
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
elif tls == "1.3":
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3

def connect(source="127.0.0.1"):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    return ctx.wrap_socket(raw)

def read_reply(s, buf=b""):
    buf = bytearray(buf)
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            return buf
        buf += d
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b": ")
        if key.lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        d = s.recv(65536)
        if not d:
            break
        body += d
    return head + b"\r\n\r\n" + body

def at_eof(s, wait):
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except (ConnectionError, ssl.SSLError, OSError):
        return True

REQ = b"GET /ping HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"

def served(s):
    s.sendall(REQ)
    return read_reply(s).startswith(b"HTTP/1.1 200")

if scenario == "requests":
    s = connect()
    print("VERSION", s.version(), flush=True)
    for line in sys.stdin:
        count, _, data = line.strip().partition(" ")
        if count == "sleep":
            time.sleep(float(data))
            continue
        if data:
            s.sendall(bytes.fromhex(data))
        for _ in range(int(count)):
            try:
                print("REPLY", read_reply(s).hex(), flush=True)
            except (ConnectionError, ssl.SSLError, OSError):
                print("REPLY ", flush=True)
    print("EOF", 1 if at_eof(s, float(sys.argv[4])) else 0, flush=True)
elif scenario == "pool":
    conns = []
    for i in range(15):
        s = connect()
        if served(s):
            conns.append(s)
    print("OPEN", len(conns), flush=True)
    time.sleep(3)
    start = time.monotonic()
    try:
        print("SIXTEENTH", "served" if served(connect()) else "closed", flush=True)
    except (ConnectionError, ssl.SSLError, OSError):
        print("SIXTEENTH closed", flush=True)
    print("WAITED %.1f" % (time.monotonic() - start), flush=True)
    again = 0
    for s in conns:
        try:
            again += 1 if served(s) else 0
        except (ConnectionError, ssl.SSLError, OSError):
            pass
    print("AGAIN", again, flush=True)
elif scenario == "concurrent":
    import threading
    count, path = int(sys.argv[4]), sys.argv[5]
    sources = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    results = []
    unavailable = []
    def one(i):
        try:
            s = connect("127.0.0.%d" % (1 + i % sources))
            s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n\r\n")
            head = read_reply(s)
            results.append(head.startswith(b"HTTP/1.1 200"))
            unavailable.append(head.startswith(b"HTTP/1.1 503"))
        except (ConnectionError, ssl.SSLError, OSError):
            results.append(False)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("OK", sum(results), flush=True)
    print("REFUSED", len(results) - sum(results), flush=True)
    print("UNAVAILABLE", sum(unavailable), flush=True)
elif scenario == "keep":
    import threading
    source, count, path = sys.argv[4], int(sys.argv[5]), sys.argv[6]
    answered = []
    def keep():
        try:
            s = connect(source)
            s.settimeout(600)
            while True:
                s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n\r\n")
                if not read_reply(s).startswith(b"HTTP/1.1 200"):
                    return
                answered.append(1)
        except (ConnectionError, ssl.SSLError, OSError):
            pass
    threads = [threading.Thread(target=keep) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("ANSWERED", len(answered), flush=True)
elif scenario == "slowhead":
    s = connect()
    gap = float(sys.argv[4])
    start = time.monotonic()
    try:
        for c in b"GET /ping HTTP/1.1\r\nX-Slow: " + b"a" * 200:
            s.sendall(bytes([c]))
            time.sleep(gap)
        print("EOF never", flush=True)
    except (ConnectionError, ssl.SSLError, OSError):
        print("EOF %.1f" % (time.monotonic() - start), flush=True)
elif scenario == "slowbody":
    method, path = sys.argv[4].encode(), sys.argv[5].encode()
    length, gap = int(sys.argv[6]), float(sys.argv[7])
    s = connect()
    s.sendall(method + b" " + path + b" HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % length)
    start = time.monotonic()
    sent = 0
    got = None
    while got is None:
        s.settimeout(gap if sent < length else 30)
        try:
            got = s.recv(65536)
        except socket.timeout:
            if sent == length:
                got = b""
        except (ConnectionError, ssl.SSLError, OSError):
            got = b""
        if got is None:
            try:
                s.sendall(b"x")
                sent += 1
            except (ConnectionError, ssl.SSLError, OSError):
                got = b""
    after = time.monotonic() - start
    if got:
        s.settimeout(30)
        got = read_reply(s, got)
    print("SENT", sent, flush=True)
    print("AFTER %.1f" % after, flush=True)
    print("REPLY", got.hex(), flush=True)
elif scenario == "hold":
    s = connect()
    served(s)
    print("READY", flush=True)
    print("EOF", 1 if at_eof(s, 120) else 0, flush=True)
elif scenario == "newcomer":
    import threading
    conns = [connect() for _ in range(15)]
    for s in conns:
        served(s)
    def newcomer():
        start = time.monotonic()
        s = connect()
        ok = served(s)
        s.close()
        return (time.monotonic() - start) if ok else 999
    print("IDLE %.2f" % newcomer(), flush=True)
    stop = threading.Event()
    done = [0] * len(conns)
    failed = [0]
    def busy(i, s):
        while not stop.is_set():
            try:
                if served(s):
                    done[i] += 1
                else:
                    failed[0] += 1
            except (ConnectionError, ssl.SSLError, OSError):
                failed[0] += 1
                return
    threads = [threading.Thread(target=busy, args=(i, s)) for i, s in enumerate(conns)]
    for t in threads:
        t.start()
    # The newcomer comes once all fifteen are busy.
    deadline = time.monotonic() + 60
    while min(done) < 3 and not failed[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    print("BUSY %.2f" % newcomer(), flush=True)
    stop.set()
    for t in threads:
        t.join()
    print("BUSY_DONE", sum(done), flush=True)
    print("FAILED", failed[0], flush=True)
elif scenario == "stall":
    s = connect()
    s.sendall(b"GET " + sys.argv[4].encode() + b" HTTP/1.1\r\n\r\n")
    # The stall begins once the reply has: however long the reply takes to
    # be made, the server sees a peer that stopped reading.
    got = len(s.recv(1))
    time.sleep(float(sys.argv[5]))
    try:
        while True:
            d = s.recv(1 << 20)
            if not d:
                break
            got += len(d)
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    print("GOT", got, flush=True)
elif scenario == "resume":
    first = connect()
    first.sendall(REQ)
    read_reply(first)  # a TLS 1.3 ticket comes after the handshake
    session = first.session
    first.close()
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    second = ctx.wrap_socket(raw, session=session)
    second.sendall(REQ)
    print("REUSED", 1 if second.session_reused else 0, flush=True)
    print("REPLY", read_reply(second).hex(), flush=True)
elif scenario == "gzip":
    body = (b"note text " * 5000)
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    conn.request("POST", "/echo", body=gzip.compress(body),
                 headers={"Content-Encoding": "gzip", "Accept-Encoding": "gzip",
                          "Connection": "Keep-Alive"})
    r = conn.getresponse()
    data = r.read()
    print("STATUS", r.status, flush=True)
    print("ENCODING", r.getheader("Content-Encoding"), flush=True)
    print("SAME", 1 if gzip.decompress(data) == body else 0, flush=True)
    conn.request("POST", "/echo", body=gzip.compress(body)[:100],
                 headers={"Content-Encoding": "gzip"})
    r = conn.getresponse()
    r.read()
    print("BROKEN", r.status, flush=True)
)PY";

}  // namespace qbtest
