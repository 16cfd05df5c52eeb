"""The reservation part of document_load_bound_bench.sh (run by it, not
alone): each document given is stored on a running QbSyncServer and opened
once ("/document/tree"); the server logs, at level 4, the most each load
reserved against the bound on open documents and what the document
measures once open. Prints one line per document:
"name reserved_bytes measured_bytes status".

Arguments: bench folder, port, the server's log file, then documents as
name=path or name=path=password."""

import json
import re
import sys
import time

sys.path.insert(0, sys.argv[1])
from bench_api import Api, fail  # noqa: E402

PORT = int(sys.argv[2])
LOG = sys.argv[3]
DOCUMENTS = [arg.split("=") for arg in sys.argv[4:]]
LOADED = re.compile(r"Document DbID=(\d+) loaded: (\d+) bytes reserved at most, (\d+) measured")


def logged(doc_id):
    """The reservation and measure logged for |doc_id|; the log is written
    as the load ends, before the reply."""
    for _ in range(100):
        with open(LOG, errors="replace") as f:
            for match in LOADED.finditer(f.read()):
                if int(match.group(1)) == doc_id:
                    return int(match.group(2)), int(match.group(3))
        time.sleep(0.1)
    fail("no reservation logged for document %d" % doc_id)


api = Api(PORT)
api.login()
for name, path, *password in DOCUMENTS:
    doc_id = api.store(name, path)
    body = json.dumps({"id": doc_id, "password": password[0] if password else ""})
    api.conn.request("POST", "/document/tree", body, {"Auth": "session=" + api.session})
    reply = api.conn.getresponse()
    reply.read()
    if reply.status != 200:
        print("%s 0 0 %d" % (name, reply.status))
        continue
    reserved, measured = logged(doc_id)
    print("%s %d %d %d" % (name, reserved, measured, reply.status))
    sys.stdout.flush()
