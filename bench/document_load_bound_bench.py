"""The memory part of document_load_bound_bench.sh (run by it, not alone):
a victim user reads a note of its own open document while 15 users open a
crafted document each at once, over and over, against one QbSyncServer.

Arguments: bench folder, port, server pid, crafted files (a list separated
by commas, one per loading user), victim document file, rounds, samples of
the idle read.
Prints one line of "key value" pairs: the statuses of the loads, the
victim's idle and loaded median (ms), its failures, VmHWM and VmRSS (KiB)."""

import statistics
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
from bench_api import Api, fail, user_api  # noqa: E402

PORT = int(sys.argv[2])
PID = int(sys.argv[3])
CRAFTED = sys.argv[4].split(",")
VICTIM_FILE = sys.argv[5]
ROUNDS = int(sys.argv[6])
IDLE_SAMPLES = int(sys.argv[7])


def status_kib(key):
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    fail("no %s for %d" % (key, PID))


admin = Api(PORT)
admin.login()
docs = [admin.store("crafted%d%s" % (i, path[path.rfind("."):]), path)
        for i, path in enumerate(CRAFTED)]
victim_doc = admin.store("victim.qbd", VICTIM_FILE)
victim = user_api(admin, PORT, "victim")
note = admin.tree(victim_doc)["notes"][0]["id"]
loaders = [user_api(admin, PORT, "loader%d" % i) for i in range(len(docs))]
read_body = {"id": victim_doc, "password": "", "note": note}


def victim_read():
    start = time.monotonic()
    status = victim.status("/document/note", read_body)
    return status, time.monotonic() - start


# The victim's document is open from here on; its reads when nothing else
# runs.
if victim_read()[0] != 200:
    fail("the victim's first read failed")
idle = [victim_read() for _ in range(IDLE_SAMPLES)]
if any(status != 200 for status, _ in idle):
    fail("an idle read failed")

statuses = {}
loaded = []
failures = 0
for _ in range(ROUNDS):
    answered = [0]
    lock = threading.Lock()

    def load(api, doc_id):
        status = api.status("/document/tree", {"id": doc_id, "password": ""})
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
            answered[0] += 1

    threads = [threading.Thread(target=load, args=(api, doc_id))
               for api, doc_id in zip(loaders, docs)]
    for t in threads:
        t.start()
    while True:
        with lock:
            if answered[0] == len(threads):
                break
        status, seconds = victim_read()
        if status != 200:
            failures += 1
        loaded.append(seconds)
    for t in threads:
        t.join()

print("statuses %s idle_ms %.3f loaded_ms %.3f loaded_samples %d failures %d hwm_kib %d rss_kib %d"
      % (",".join("%d:%d" % kv for kv in sorted(statuses.items())),
         statistics.median(s for _, s in idle) * 1000,
         statistics.median(loaded) * 1000 if loaded else 0.0, len(loaded), failures,
         status_kib("VmHWM"), status_kib("VmRSS")))
