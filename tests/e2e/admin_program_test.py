"""QbSyncAdmin as a program on an X display (run under xvfb-run): it comes up
with its window, and its "Start Local Server" button, clicked through
xdotool, starts the QbSyncServer that lies beside it: detached, in the tool's
folder, with "--log_screen 4", answering logins, and outliving the tool."""

import os
import signal
import subprocess
import time
import unittest

import qb_e2e
from qb_e2e import Client, Home, free_port, password_hash

ADMIN = None  # path of QbSyncAdmin, from --admin
WINDOW_TITLE = "Quillbox Pro Sync Admin"
PASSWORD = "e2e admin password"
WAIT = 120.0


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                          timeout=WAIT)


def server_processes(home):
    """PIDs of the running QbSyncServer programs whose home is |home|."""
    pids = []
    server = os.path.realpath(qb_e2e.SERVER)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % name) != server:
                continue
            with open("/proc/%s/environ" % name, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if ("QUILLBOXPRO_HOME=" + home).encode() in environment:
            pids.append(int(name))
    return pids


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class AdminProgramTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.port = free_port()
        self.home.write_config({
            "Security": {"DefaultAdminHash": password_hash("admin", PASSWORD)},
            "Service": {"Port": self.port},
        })
        environment = dict(os.environ)
        environment.pop("NOTIFY_SOCKET", None)
        environment.update({
            "QUILLBOXPRO_HOME": self.home.home,
            "HOME": self.home.home,
            "USERDB_INI": os.path.join(self.home.root, "userdb.ini"),
            "GIO_USE_VFS": "local",
        })
        self.output_path = os.path.join(self.home.root, "admin.out")
        self.output = open(self.output_path, "wb")
        self.admin = subprocess.Popen(
            [ADMIN, "--log_file", "5", os.path.join(self.home.root, "admin.log")],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            env=environment, cwd=self.home.root, preexec_fn=qb_e2e._die_with_parent)
        self.addCleanup(self.stop_programs)

    def stop_programs(self):
        if self.admin.poll() is None:
            self.admin.kill()
        self.admin.wait(timeout=WAIT)
        self.output.close()
        # A server this test started and lost track of.
        for pid in server_processes(self.home.home):
            os.kill(pid, signal.SIGKILL)

    def admin_output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_start_local_server_runs_the_server_beside_the_tool(self):
        tool_folder = os.path.realpath(os.path.dirname(ADMIN))
        beside = os.path.join(tool_folder, "QbSyncServer")
        self.assertEqual(os.path.realpath(beside), os.path.realpath(qb_e2e.SERVER))

        found = xdotool("search", "--sync", "--onlyvisible", "--name", WINDOW_TITLE)
        self.assertEqual(found.returncode, 0, found.stderr)
        window = found.stdout.split()[0]
        # Without a window manager the window sits at the screen's origin;
        # "Start Local Server" spans the top row of the Login page.
        clicked = xdotool("mousemove", "--window", window, "250", "35", "click", "1")
        self.assertEqual(clicked.returncode, 0, clicked.stderr)

        banner = "started on port: %d" % self.port
        wait_for(lambda: banner in self.admin_output(), "the server's banner")
        pids = wait_for(lambda: server_processes(self.home.home), "the server process")
        self.assertEqual(len(pids), 1)
        pid = pids[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            arguments = f.read().split(b"\0")[:-1]
        self.assertEqual(arguments[1:], [b"--log_screen", b"4"])
        self.assertEqual(os.path.realpath("/proc/%d/cwd" % pid), tool_folder)
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        parent, session = int(fields[1]), int(fields[3])
        self.assertNotEqual(parent, self.admin.pid)  # not the tool's child
        self.assertEqual(session, pid)  # a session of its own

        with Client(self.port) as client:
            self.assertEqual(client.login("admin", PASSWORD).status, 200)

        # The server outlives the tool.
        self.admin.terminate()
        self.admin.wait(timeout=WAIT)
        self.assertTrue(os.path.exists("/proc/%d" % pid))
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not server_processes(self.home.home), "the server to end")


def main():
    global ADMIN
    ADMIN = qb_e2e.take_program("--admin", "QbSyncAdmin")
    qb_e2e.main()


if __name__ == "__main__":
    main()
