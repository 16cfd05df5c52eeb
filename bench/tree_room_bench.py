"""The time of "/document/tree" reads of one stored document on a running
QbSyncServer: python3 tree_room_bench.py BENCH_DIR PORT DOCUMENT READS GZIP.
Stores DOCUMENT, reads its tree once (the open), then READS times on one
kept-alive connection (with "Accept-Encoding: gzip" when GZIP is 1); prints
the median seconds of a read and the reply's bytes."""

import json
import statistics
import sys
import time

sys.path.insert(0, sys.argv[1])
from bench_api import Api, fail  # noqa: E402


def main():
    port, path, reads, gzip = int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
    api = Api(port)
    api.login()
    doc_id = api.store("tree.qbd", path)
    body = json.dumps({"id": doc_id, "password": ""})
    headers = {"Auth": "session=" + api.session}
    if gzip:
        headers["Accept-Encoding"] = "gzip"
    times, size = [], 0
    for i in range(reads + 1):
        start = time.perf_counter()
        api.conn.request("POST", "/document/tree", body, headers)
        reply = api.conn.getresponse()
        size = len(reply.read())
        if reply.status != 200:
            fail("tree answered %d" % reply.status)
        if i > 0:  # the first opens the document
            times.append(time.perf_counter() - start)
    print("%.6f %d" % (statistics.median(times), size))


main()
