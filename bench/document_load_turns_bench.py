"""The turns part of document_load_bound_bench.sh (run by it, not alone):
one user keeps LOADERS loads going at once over the crafted documents given
(each "/document/tree" on a document that the others' loads closed is a
load), while another user reads its own document over and over: its note
("/document/note", the first note) or, for a document of one large note,
its tree. First the victim's reads alone (samples), then SECONDS of the
attack.

Arguments: bench folder, port, loaders, crafted files (a list separated by
commas), the victim's file, "note" or "tree", idle samples, seconds.
Prints one line of "key value" pairs: the loads' statuses, the victim's
tries and failures during the attack, its idle and loaded median (ms)."""

import statistics
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
from bench_api import Api, fail, user_api  # noqa: E402

PORT = int(sys.argv[2])
LOADERS = int(sys.argv[3])
CRAFTED = sys.argv[4].split(",")
VICTIM_FILE = sys.argv[5]
READ = sys.argv[6]
IDLE_SAMPLES = int(sys.argv[7])
SECONDS = float(sys.argv[8])


admin = Api(PORT)
admin.login()
docs = [admin.store("crafted%d%s" % (i, path[path.rfind("."):]), path)
        for i, path in enumerate(CRAFTED)]
victim_doc = admin.store("victim" + VICTIM_FILE[VICTIM_FILE.rfind("."):], VICTIM_FILE)
victim = user_api(admin, PORT, "victim")
loader = user_api(admin, PORT, "loader")
loaders = [loader] + [Api(PORT) for _ in range(LOADERS - 1)]
for api in loaders[1:]:
    api.session = loader.session
if READ == "note":
    path = "/document/note"
    read_body = {"id": victim_doc, "password": "",
                 "note": admin.tree(victim_doc)["notes"][0]["id"]}
else:
    path = "/document/tree"
    read_body = {"id": victim_doc, "password": ""}


def victim_read():
    start = time.monotonic()
    status = victim.status(path, read_body)
    return status, time.monotonic() - start


if victim_read()[0] != 200:
    fail("the victim's first read failed")
idle = [victim_read() for _ in range(IDLE_SAMPLES)]
if any(status != 200 for status, _ in idle):
    fail("an idle read failed")

statuses = {}
lock = threading.Lock()
turn = [0]
stop = threading.Event()


def keep_loading(api):
    while not stop.is_set():
        with lock:
            doc_id = docs[turn[0] % len(docs)]
            turn[0] += 1
        status = api.status("/document/tree", {"id": doc_id, "password": ""})
        with lock:
            statuses[status] = statuses.get(status, 0) + 1


threads = [threading.Thread(target=keep_loading, args=(api,)) for api in loaders]
for t in threads:
    t.start()
loaded = []
failures = 0
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    status, seconds = victim_read()
    if status != 200:
        failures += 1
    loaded.append(seconds)
stop.set()
for t in threads:
    t.join()

print("statuses %s tries %d failures %d idle_ms %.3f loaded_ms %.3f"
      % (",".join("%d:%d" % kv for kv in sorted(statuses.items())), len(loaded), failures,
         statistics.median(s for _, s in idle) * 1000, statistics.median(loaded) * 1000))
