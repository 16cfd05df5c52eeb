"""Every step a loop takes for a connection is in its principal's slice, and
anonymous work gets its share of the loop's time, end to end, on a server
of one core (one loop, whose log lines come in the order it did things).
Each test queues an attack and the ClientHellos of NEWCOMERS new
connections in the server's sockets while the server is stopped (SIGSTOP),
so that what it takes first is its own choice, not the machine's speed;
then it counts, in the log, the attacker's work between two newcomers'
first handshake steps, never a time:
- one user's 4 connections downloading a document again and again, read as
  fast as it comes: a reply's sending stops at its slice's end and goes on
  at its principal's next turn, with newcomers between (a reply used to be
  sent until its socket took no more, a step of many MiB, outside any
  slice);
- 150 users, 2 connections each, pipelining pings: between two newcomers'
  steps the loop serves a few of the users, however many there are (it
  served every one of them: the anonymous turn came after a round of every
  logged-in principal);
- 150 addresses whose connections were answered 401, pipelining pings
  without a session: between two newcomers' steps the loop answers a few
  of them (each address was a principal of its own, served in turn with
  the newcomers' address).
The counts are medians over the gaps between the newcomers' steps, so that
a step the machine slowed down now and then does not decide.
The speeds live in bench/attack_turns_bench.sh."""

import json
import os
import re
import statistics
import subprocess
import time

import qb_e2e
import stored_documents
from attacks_test import AttackTest, file_limit, tls_from
from fair_turns_test import BioClient
from qb_e2e import Client, password_hash
from shares_test import (WAIT_SECONDS, both, head_size, one_core, read_statuses, request, settled,
                         stopped, wait_delivered)

NEWCOMERS = 24
NEWCOMER_STEP = re.compile(r"Connection from 127\.0\.0\.1:(\d+) \(socket=")


class Drain:
    """Reads and drops whatever comes on each of |sockets|, as fast as it
    comes, until stopped: a "cat" process on each socket's raw bytes, which
    keeps up with the server where a thread of the test decrypting them fell
    behind on a busy machine (the TLS streams are of no use afterwards)."""

    def __init__(self, sockets):
        self.readers = []
        for s in sockets:
            s.setblocking(True)  # the duplicate shares the file's flags
            raw = os.dup(s.fileno())
            try:
                self.readers.append(subprocess.Popen(["cat"], stdin=raw,
                                                     stdout=subprocess.DEVNULL))
            finally:
                os.close(raw)

    def stop(self):
        for reader in self.readers:
            reader.kill()
            reader.wait()


class OneLoopSlicesTest(AttackTest):
    """A server on one core, so with one loop, logging at level 5."""

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}},
            preexec=both(file_limit(4096), one_core()))
        cls.made = 0
        cls.create_victim()

    def newcomer_gaps(self, queue, attackers, work):
        """Calls |queue| (the attackers send their work) and queues
        NEWCOMERS ClientHellos, all while the server is stopped; once every
        newcomer's first handshake step is logged, for each two consecutive
        ones the attacker's work logged between them: work(line) of each
        line for which it is not None."""
        mark = len(self.server.log())
        newcomers = []
        try:
            with stopped(self.server):
                queue()
                for _ in range(NEWCOMERS):
                    newcomer = BioClient(self.port, "127.0.0.1")
                    newcomers.append(newcomer)
                    newcomer.hello()
                wait_delivered(attackers + newcomers)
            ports = {newcomer.port for newcomer in newcomers}
            deadline = time.monotonic() + WAIT_SECONDS
            while True:
                log = self.server.log()[mark:]
                seen = {int(port) for port in NEWCOMER_STEP.findall(log)} & ports
                if seen == ports:
                    break
                if time.monotonic() > deadline:
                    raise AssertionError("%d of %d newcomers' steps logged:\n%s"
                                         % (len(seen), NEWCOMERS, log[-3000:]))
                time.sleep(0.05)
        finally:
            for newcomer in newcomers:
                newcomer.close()
        lines = log.splitlines()
        steps = [i for i, line in enumerate(lines)
                 if (m := NEWCOMER_STEP.search(line)) and int(m.group(1)) in ports]
        self.assertEqual(len(steps), NEWCOMERS, log[-3000:])
        gaps = []
        for first, second in zip(steps, steps[1:]):
            found = [work(line) for line in lines[first + 1:second]]
            gaps.append([item for item in found if item is not None])
        return gaps

    def test_a_reply_is_sent_in_slices_with_newcomers_between(self):
        doc = self.store(".qbd", self.make_file(".qbd", 6000))
        download = request("/document/download", json.dumps({"id": doc, "password": ""}).encode(),
                           session=self.session)
        readers = [tls_from(self.port, "127.0.0.3") for _ in range(4)]
        drain = None
        try:
            for tls in readers:
                tls.sendall(request("/ping", session=self.session))
                self.assertEqual(read_statuses(tls, 1), [200])
            ports = {tls.getsockname()[1] for tls in readers}
            deadline = time.monotonic() + WAIT_SECONDS
            while True:
                # The loop's lines reach the log a moment after the replies.
                sockets = {m.group(2) for m in re.finditer(
                    r"Connection from 127\.0\.0\.3:(\d+) \(socket=(\d+)\)", self.server.log())
                    if int(m.group(1)) in ports}
                if len(sockets) == len(readers) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(len(sockets), len(readers))
            drain = Drain(readers)

            def queue():
                for tls in readers:
                    tls.sendall(download * 16)

            def work(line):
                m = re.search(r"Reply goes on at its next turn: .* \(socket: (\d+)\)$", line)
                return m.group(1) if m and m.group(1) in sockets else None

            gaps = self.newcomer_gaps(queue, readers, work)
        finally:
            if drain is not None:
                drain.stop()
            for tls in readers:
                tls.close()
        # The downloads' replies went out in slices, with the newcomers'
        # steps between them. A gap is empty when a turn of the newcomers'
        # address took two first steps, or every download's socket was full;
        # a reply sent whole in one step logged no slice at all.
        between = sum(1 for gap in gaps if gap)
        self.assertGreaterEqual(between, len(gaps) // 4, gaps)

    def test_few_users_go_between_two_newcomers_steps(self):
        users = 150
        names = ["turns%d" % i for i in range(users)]
        sessions = []
        with Client(self.port, session=self.session) as c:
            for i, name in enumerate(names):
                reply = c.post("/user/create", {"user": name,
                                                "hash": password_hash(name, "pw%d" % i)})
                self.assertEqual(reply.status, 200)
        for i, name in enumerate(names):
            with Client(self.port) as c:
                login = c.login(name, "pw%d" % i)
                self.assertEqual(login.status, 200)
                sessions.append(login.session)
        attackers = []
        try:
            for session in sessions:
                for _ in range(2):
                    tls = tls_from(self.port, "127.0.0.2")
                    attackers.append((tls, session))
                    tls.sendall(request("/ping", session=session))
            for tls, _ in attackers:
                self.assertEqual(read_statuses(tls, 1), [200])

            def queue():
                for tls, session in attackers:
                    tls.sendall(request("/ping", session=session) * 256)

            def work(line):
                m = re.search(r" POST /ping \((turns\d+)\)$", line)
                return m.group(1) if m else None

            gaps = self.newcomer_gaps(queue, [tls for tls, _ in attackers], work)
        finally:
            for tls, _ in attackers:
                tls.close()
        served = statistics.median(len(set(gap)) for gap in gaps)
        # A round of every user between two of the newcomers' steps is what
        # the loop did; now a few slices of logged-in work go between.
        self.assertLess(served, users // 2, [len(set(gap)) for gap in gaps])

    def test_few_refused_requests_go_between_two_newcomers_steps(self):
        addresses = 150
        flood = settled(self.port, ["127.0.7.%d" % (i + 1) for i in range(addresses)])
        ping = request("/ping", headers="X-Refused: 1\r\n")
        size = head_size(ping)
        try:
            def queue():
                for tls in flood:
                    tls.sendall(ping * 512)

            def work(line):
                return 1 if "got full HTTP header (%d)" % size in line else None

            gaps = self.newcomer_gaps(queue, flood, work)
        finally:
            for tls in flood:
                tls.close()
        # Each flooding address used to have its turn between two of the
        # newcomers' steps; now refused connections take a quarter of the
        # anonymous time while newcomers wait.
        answered = statistics.median(len(gap) for gap in gaps)
        self.assertLess(answered, addresses // 2, [len(gap) for gap in gaps])


if __name__ == "__main__":
    stored_documents.main()
