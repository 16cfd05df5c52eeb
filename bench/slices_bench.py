"""The Python part of slices_bench.sh: how long another user waits while
long handlers run, and how long handlers run between safe points, for the
server program and (when given) a baseline program, alternating case by
case in the same run.

Each case starts a server of each program with MODES' cores (a count of
cores each: "1" is ONE_CORE alone, "4" the first four of SERVER_CORES),
times the other user idle and then beside the case's attack, RUNS tries
of each probe, and prints the ratio of the medians of the tries answered
200, with the failed tries; then it stops the server (SIGTERM) and prints
the longest run between safe points it logged for each route at its
default console level (4), and the commonest lines that tell why it
refused a request. Which program goes first changes case by case.
The probes, each on a document of the other user's own:
  (a) a new TLS connection, "/login" and a small note read;
  (b) a small note read on a logged-in connection;
  (c) a read of a 1.5 MiB note on it; (d) a 512 KiB note write on it.
The attacks, from ATTACK_PROCESSES processes on ATTACK_CORES, each ending by
itself after ATTACK_SECONDS or ATTACK_REPLIES replies:
  A: 8 accounts x 2 connections reading a READ_MB MB note of the account's
     own document with "Accept-Encoding: gzip", each read sent again when
     answered; on a server of 4 cores, first the reads served over
     THROUGHPUT_SECONDS alone and the server's processor cores meanwhile;
  B: the same with a LARGE_READ_MB MB note;
  C: 8 accounts x 2 connections writing a WRITE_MIB MiB note into the
     account's own document again and again;
  D: attack_turns_bench's 32 accounts reading one shared document's note
     gzip-coded, pipelined; its owner's 4 KiB and 256 KiB writes to
     another note of it are timed too.
Goals: <= 3x idle and no failed try for (a)-(d), <= 33x for the owner's
writes, <= 4,000 us a route for the longest run between safe points.

Arguments: the server program, qb_make_document, a work folder, and
optionally the baseline program.
Environment: as attack_connections_bench.py's (SPACING, SERVER_CORES,
ATTACK_PROCESSES, ATTACK_CORES, VICTIM_CORES, ATTACK_SECONDS,
ATTACK_REPLIES) and attack_turns_bench.py's (ONE_CORE, PIPELINE, NOTE_KIB),
and RUNS (5), MODES ("1,4"), CASES ("A,B,C,D"), READ_MB (20), LARGE_READ_MB
(100), WRITE_MIB (24), THROUGHPUT_SECONDS (30)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_connections_bench import (  # noqa: E402
    ATTACK_CORES, ATTACK_PROCESSES, MAKE_DOCUMENT, MIB, NOTES, SERVER, SPACING, VICTIM_CORES, WORK,
    KeptRequests, Server, core_set, cpu_seconds)
from attack_turns_bench import (  # noqa: E402
    ACCOUNT_CONNECTIONS, ACCOUNTS, NOTE_KIB, PIPELINE, Interrupted, account_reads, api_of,
    attempt, head, long_note, mode_cores, mode_name, on_sigterm)
from room_bench import (  # noqa: E402
    KIB, NoteText, accounts, median_ok, own_document, probe_try, request_status, statuses_text,
    text_of, victim_api)

PROGRAMS = [("current", SERVER)] + [("baseline", p) for p in sys.argv[4:5] if p]
RUNS = int(os.environ.get("RUNS", "5"))
MODES = [m.strip() for m in os.environ.get("MODES", "1,4").split(",") if m.strip()]
CASES = [c.strip() for c in os.environ.get("CASES", "A,B,C,D").split(",") if c.strip()]
READ_MB = float(os.environ.get("READ_MB", "20"))
LARGE_READ_MB = float(os.environ.get("LARGE_READ_MB", "100"))
WRITE_MIB = float(os.environ.get("WRITE_MIB", "24"))
THROUGHPUT_SECONDS = float(os.environ.get("THROUGHPUT_SECONDS", "30"))
# The accounts and connections of attacks A-C.
READERS = 8
CONNECTIONS = 2
GOAL = 3.0
OWNER_GOAL = 33.0
SLICE_GOAL_US = 4000
SLICE_LINE = re.compile(
    rb"Longest run between safe points on ([A-Z]+) (.+?): (\d+) us \((\d+) runs past a slice\)")
# A line of the server's that tells why it refused a request.
REFUSAL_LINE = re.compile(rb"[^\n]*answering \d{3}[^\n]*")


def timed(run):
    """(run()'s status, the seconds it took)."""
    start = time.monotonic()
    return run(), time.monotonic() - start


def note_body(doc, note):
    return json.dumps({"id": doc, "password": "", "note": note}).encode()


def write_probe(name, api, doc, note, size, goal):
    """Writes of |size| bytes of text into |note| of |doc| on |api|'s
    connection, two texts in turn (each write changes the note)."""
    target = NoteText(api, doc, note)
    bodies = [target.body(text_of(size, seed)) for seed in (1, 2)]
    return (name, goal, lambda i: timed(
        lambda: request_status(api, "/document/note/write", bodies[i % 2])))


def victim_probes(server):
    """The other user's probes (a)-(d), each a (name, goal, function of the
    try's number giving (status, seconds))."""
    api = victim_api(server.port)
    small = note_body(*own_document(api, "small.qbd"))
    doc, note = own_document(api, "large.qbd")
    NoteText(api, doc, note).write(api, 3 * MIB // 2)
    large = note_body(doc, note)
    return [
        ("(a) new connection, login, small note read", GOAL,
         lambda i: probe_try(server.port, "/document/note", small)),
        ("(b) small note read, logged-in connection", GOAL,
         lambda i: timed(lambda: request_status(api, "/document/note", small))),
        ("(c) 1.5 MiB note read, logged-in connection", GOAL,
         lambda i: timed(lambda: request_status(api, "/document/note", large))),
        write_probe("(d) 512 KiB note write, logged-in connection", api,
                    *own_document(api, "written.qbd"), 512 * KIB, GOAL)]


def owner_probes(server):
    """The shared document's owner's writes of 4 KiB and 256 KiB to a note
    of it that the readers do not read."""
    api = api_of(server)
    return [write_probe("owner's %d KiB write to the read document" % kib, api, server.doc,
                        server.note, kib * KIB, OWNER_GOAL) for kib in (4, 256)]


def sample(probes, count):
    """|count| tries of each probe in turn, SPACING s apart: a list of
    (status, seconds) per probe."""
    results = [[] for _ in probes]
    for i in range(count):
        for probe, out in zip(probes, results):
            time.sleep(SPACING)
            out.append(probe[2](i))
    return results


def note_document(api, size):
    """The path of a copy of the run's document whose second note holds
    |size| bytes of text, made once: written through |api| into a document
    of its own, then downloaded. Storing it is far cheaper than writing
    the note again for each account."""
    path = os.path.join(WORK, "note%d.qbd" % size)
    if not os.path.exists(path):
        doc, note = own_document(api, "made%d.qbd" % size)
        NoteText(api, doc, note).write(api, size)
        with open(path + ".part", "wb") as f:
            f.write(api.call("/document/download", {"id": doc}))
        os.rename(path + ".part", path)
    return path


def reader_requests(server, size):
    """READERS accounts' gzip-coded reads of a note of |size| bytes of a
    document of their own, CONNECTIONS each."""
    requests = []
    for i, api in enumerate(accounts(server, "reader", READERS)):
        body = note_body(*own_document(api, "read%d.qbd" % i, note_document(api, size)))
        requests += [head("/document/note", api.session, len(body),
                          "Accept-Encoding: gzip\r\n") + body] * CONNECTIONS
        api.conn.close()
    return requests


def writer_requests(server, size):
    """READERS accounts' writes of |size| bytes of text into a note of a
    document of their own, CONNECTIONS each."""
    text = text_of(size)
    requests = []
    for i, api in enumerate(accounts(server, "writer", READERS)):
        doc, note = own_document(api, "write%d.qbd" % i)
        body = NoteText(api, doc, note).body(text)
        requests += [head("/document/note/write", api.session, len(body)) + body] * CONNECTIONS
        api.conn.close()
    return requests


def kept(requests, what):
    """An attack of |requests| kept outstanding, one a connection."""
    return lambda server: KeptRequests(server, requests, ATTACK_PROCESSES, what)


def shared_reads(server):
    long_note(server)  # written before the idle tries
    return account_reads


ATTACKS = {
    "A": ("%d accounts x %d connections reading %g MB notes gzip-coded, each its own document"
          % (READERS, CONNECTIONS, READ_MB),
          lambda s: kept(reader_requests(s, int(READ_MB * 1e6)), "%g MB reads" % READ_MB)),
    "B": ("%d accounts x %d connections reading %g MB notes gzip-coded, each its own document"
          % (READERS, CONNECTIONS, LARGE_READ_MB),
          lambda s: kept(reader_requests(s, int(LARGE_READ_MB * 1e6)),
                         "%g MB reads" % LARGE_READ_MB)),
    "C": ("%d accounts x %d connections writing %g MiB notes again and again"
          % (READERS, CONNECTIONS, WRITE_MIB),
          lambda s: kept(writer_requests(s, int(WRITE_MIB * MIB)), "%g MiB writes" % WRITE_MIB)),
    "D": ("%d accounts x %d connections x %d pipelined gzip reads of one shared %d KiB note"
          % (ACCOUNTS, ACCOUNT_CONNECTIONS, PIPELINE, NOTE_KIB), shared_reads),
}


def longest_runs(log):
    """{(method, path): (us, runs past a slice)} from a server's log."""
    runs = {}
    for match in SLICE_LINE.finditer(log):
        route = (match.group(1).decode(), match.group(2).decode())
        figures = (int(match.group(3)), int(match.group(4)))
        runs[route] = max(runs.get(route, figures), figures)
    return runs


def refusals(log):
    """The server's lines that tell why it refused a request, counted
    alike but for their numbers (times, sockets), the commonest first."""
    counts = {}
    for match in REFUSAL_LINE.finditer(log):
        line = re.sub(rb"^[\d:.\s\[\]-]+", b"", match.group(0))  # its time
        line = re.sub(rb"(?<!answering )(?<!\d)\d+", b"N", line).decode(errors="replace").strip()
        counts[line] = counts.get(line, 0) + 1
    return sorted(counts.items(), key=lambda item: -item[1])


def throughput(server, attack):
    """Reads the attack had answered over THROUGHPUT_SECONDS, and the
    processor cores of the server and of the attack's clients meanwhile
    (clients near their cores' count would bound the reads)."""
    def spent():
        return (cpu_seconds(server.proc.pid),
                sum(cpu_seconds(p.pid) for p in attack.processes if p.is_alive()))

    answered, before = attack.answered.value, spent()
    time.sleep(THROUGHPUT_SECONDS)
    after = spent()
    return {"reads": attack.answered.value - answered, "other": attack.refused.value,
            "cores": (after[0] - before[0]) / THROUGHPUT_SECONDS,
            "clients": (after[1] - before[1]) / THROUGHPUT_SECONDS}


def measure(case, mode, program):
    """One server of |program| on |mode|'s cores: the probes idle and beside
    |case|'s attack, and the longest runs it logged."""
    server = Server(cores=mode_cores(mode), program=program)
    figures = {}
    try:
        probes = victim_probes(server) + (owner_probes(server) if case == "D" else [])
        start = ATTACKS[case][1](server)
        sample(probes, 1)  # warms up
        figures["idle"] = sample(probes, RUNS)
        attack = start(server)
        try:
            if case == "A" and mode == "4":
                figures["throughput"] = throughput(server, attack)
            started, spent = time.monotonic(), cpu_seconds(server.proc.pid)
            figures["during"] = sample(probes, RUNS)
            figures["cores"] = (cpu_seconds(server.proc.pid) - spent) / (
                time.monotonic() - started)
            figures["ended early"] = not all(p.is_alive() for p in attack.processes)
        finally:
            attack.stop()
        figures["note"] = attack.note
        figures["died"] = server.proc.poll() is not None
        figures["probes"] = [(name, goal) for name, goal, _ in probes]
    finally:
        server.stop()
        with open(server.log_path, "rb") as f:
            log = f.read()
        figures["runs"], figures["refusals"] = longest_runs(log), refusals(log)
        shutil.rmtree(server.home, ignore_errors=True)
    return figures


def failures_text(tries):
    failed = [t for t in tries if t[0] != 200]
    return "failed %d of %d%s" % (len(failed), len(tries),
                                  " (%s)" % statuses_text(failed) if failed else "")


def print_probes(label, figures):
    for (name, goal), idle, during in zip(figures["probes"], figures["idle"],
                                          figures["during"]):
        ratio = median_ok(during) / median_ok(idle)
        failed = any(t[0] != 200 for t in during)
        print("  %-9s %-46s idle %8.1f ms  attacked %8.1f ms  %7.2fx (goal <= %gx)%s  %s%s" % (
            label, name, median_ok(idle) * 1000, median_ok(during) * 1000, ratio, goal,
            "" if ratio <= goal else " MISSED", failures_text(during),
            " MISSED" if failed else "") +
            ("  [idle: %s]" % failures_text(idle) if any(t[0] != 200 for t in idle) else ""))
    print("  %-9s server %.2f cores while sampled%s%s%s" % (
        label, figures["cores"], figures["note"],
        "  [THE ATTACK ENDED BEFORE THE TRIES DID: raise ATTACK_SECONDS or ATTACK_REPLIES]"
        if figures["ended early"] else "", "  [THE SERVER DIED]" if figures["died"] else ""))
    for line, count in figures["refusals"][:3]:
        print("  %-9s its log over the case: %d x \"%s\"" % (label, count, line))


def runs_text(figures):
    if figures[0] is None:
        return "not reported"
    return "{:,} us ({} runs past a slice){}".format(figures[0], figures[1],
                                               " MISSED" if figures[0] > SLICE_GOAL_US else "")


def print_runs(results):
    """The longest runs of each route, a column a program."""
    labels = [label for label, _ in PROGRAMS if label in results]
    routes = sorted(set(r for figures in results.values() for r in figures["runs"]))
    print("  longest run between safe points (goal <= {:,} us):".format(SLICE_GOAL_US))
    print(("    %-36s %s" % ("", "".join("%-40s" % label for label in labels))).rstrip())
    if not routes:
        print("    %-36s %s" % ("any route", "not reported"))
    for route in routes:
        print(("    %-36s %s" % ("%s %s" % route, "".join(
            "%-40s" % runs_text(results[label]["runs"].get(route, (None, None)))
            for label in labels))).rstrip())


def run_case(case, mode, order, totals):
    """|case| on |mode|'s cores for each program, in |order|, printed;
    its figures kept in |totals|."""
    print("== %s [%s = %s]: %s; median of %d tries, attacked / idle" % (
        case, mode_name(mode), mode_cores(mode), ATTACKS[case][0], RUNS), flush=True)
    results = {}
    for label, program in order:
        started = time.monotonic()
        results[label] = measure(case, mode, program)
        print("  %-9s measured in %.0f s" % (label, time.monotonic() - started), flush=True)
    for label, _ in PROGRAMS:
        if label in results:
            print_probes(label, results[label])
    print_runs(results)
    for label, figures in results.items():
        totals.setdefault(label, []).append(("%s [%s]" % (case, mode_name(mode)), figures))
    sys.stdout.flush()


def print_throughput(totals):
    print("== case A on 4 cores, the attack alone: %d connections reading %g MB notes gzip-coded"
          " for %g s" % (READERS * CONNECTIONS, READ_MB, THROUGHPUT_SECONDS))
    served = {}
    for label, _ in PROGRAMS:
        for name, figures in totals.get(label, []):
            if "throughput" in figures:
                t = figures["throughput"]
                served[label] = t["reads"]
                print("  %-9s reads served %d (%.2f/s), %d answered otherwise; server %.2f cores "
                      "(clients %.2f)" % (label, t["reads"], t["reads"] / THROUGHPUT_SECONDS,
                                          t["other"], t["cores"], t["clients"]))
    if not served:
        print("  not run (MODES holds no 4, or CASES no A)")
    elif len(served) == 2 and served.get("baseline"):
        print("  current / baseline reads served: %.2fx" % (served["current"] / served["baseline"]))


def print_worst_runs(totals):
    """The longest run of each route over every case, a line a program."""
    print("== longest run between safe points over every case (goal <= {:,} us)".format(
        SLICE_GOAL_US))
    for label, _ in PROGRAMS:
        worst = {}
        for name, figures in totals.get(label, []):
            for route, (us, past) in figures["runs"].items():
                if route not in worst or us > worst[route][0]:
                    worst[route] = (us, past, name)
        if not worst:
            print("  %-9s not reported" % label)
        for route, (us, past, name) in sorted(worst.items()):
            print("  %-9s %-36s %s in %s" % (label, "%s %s" % route, runs_text((us, past)), name))


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    if VICTIM_CORES:
        os.sched_setaffinity(0, core_set(VICTIM_CORES))
    subprocess.run([MAKE_DOCUMENT, os.path.join(WORK, "doc.qbd"), str(NOTES)], check=True)
    print("programs: %s" % "; ".join("%s = %s" % p for p in PROGRAMS))
    print("server cores: %s; attack clients on %s, the other user on %s; %d tries a probe, "
          "%.1f s apart; attacks end by themselves after %s s or %s replies" % (
              "; ".join("%s = %s" % (mode_name(m), mode_cores(m)) for m in MODES),
              ATTACK_CORES or "any", VICTIM_CORES or "any", RUNS, SPACING,
              os.environ.get("ATTACK_SECONDS", "(unbounded)"),
              os.environ.get("ATTACK_REPLIES", "(unbounded)")), flush=True)
    totals = {}
    turn = 0
    for mode in MODES:
        for case in CASES:
            # The program that goes first changes case by case.
            order = PROGRAMS if turn % 2 == 0 else PROGRAMS[::-1]
            turn += 1
            attempt("%s [%s]" % (case, mode_name(mode)),
                    lambda: run_case(case, mode, order, totals))
    print_throughput(totals)
    print_worst_runs(totals)


if __name__ == "__main__":
    try:
        main()
    except Interrupted:
        sys.exit("interrupted")
