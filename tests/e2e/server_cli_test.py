"""QbSyncServer's command line: "--version", options without their values,
the service verbs on a stand-in systemctl, and start-up failures that end
the program with exit code 1."""

import os
import socket
import stat
import unittest

import qb_e2e
from qb_e2e import Home, Server, free_port, run_program


class ServerCommandLineTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def test_version_ends_before_the_configuration_is_read(self):
        # A folder where the configuration file should be cannot be read:
        # "--version" never gets that far.
        config = os.path.join(self.home.root, "config-folder")
        os.mkdir(config)
        code, out = run_program(self.home, ["--port", "5", "--config", config, "--version",
                                            "--bogus"])
        self.assertEqual((code, out), (0, "QbSyncServer v1.0.0\n"))
        self.assertFalse(os.path.exists(self.home.data_dir))
        code, out = run_program(self.home, ["--config", config])
        self.assertEqual(code, 1)
        self.assertIn("Cannot read the configuration file", out)

    def test_port_without_value_takes_the_files_port(self):
        port = free_port()
        config = os.path.join(self.home.root, "sync.ini")
        qb_e2e.write_ini(config, {"Service": {"Port": port}})
        server = Server(self.home, ["--config", config, "--port"])
        self.addCleanup(server.kill)
        self.assertEqual(server.wait_listening(), port)
        self.assertIn("Port number value missing", server.log())
        self.assertEqual(server.stop(), 0)

    def test_service_verbs_act_on_the_unit_and_end(self):
        units = os.path.join(self.home.root, "units")
        bin_dir = os.path.join(self.home.root, "bin")
        calls = os.path.join(self.home.root, "systemctl.log")
        os.makedirs(bin_dir)
        systemctl = os.path.join(bin_dir, "systemctl")
        with open(systemctl, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "%s"\n' % calls)
        os.chmod(systemctl, 0o755)
        env = {"QUILLBOXPRO_UNIT_DIR": units, "PATH": bin_dir + ":" + os.environ["PATH"]}
        scope = "" if os.geteuid() == 0 else "--user "
        unit = os.path.join(units, "quillboxpro-sync.service")

        code, out = run_program(self.home, ["-install"], env=env)
        self.assertEqual(code, 0, out)
        with open(unit) as f:
            text = f.read()
        self.assertIn('ExecStart="%s"\n' % os.path.realpath(qb_e2e.SERVER), text)
        self.assertIn("Type=notify\n", text)
        self.assertIn("QUILLBOXPRO_HOME=%s" % self.home.home, text)
        self.assertEqual(stat.S_IMODE(os.stat(unit).st_mode), 0o644)
        with open(calls) as f:
            self.assertEqual(f.read(), scope + "daemon-reload\n")

        for verb in ("-help", "?"):
            code, out = run_program(self.home, [verb], env=env)
            self.assertEqual(code, 0)
            self.assertIn("-install", out)
        # What a Linux user types first shows the same usage, wherever it
        # stands, and starts nothing.
        for args in (["--help"], ["-h"], ["--port", "1", "--help"]):
            code, out = run_program(self.home, args, env=env)
            self.assertEqual(code, 0, args)
            self.assertIn("Usage: QbSyncServer", out)
            self.assertFalse(os.path.exists(self.home.path("server.pem")))

        os.remove(calls)
        code, out = run_program(self.home, ["-uninstall"], env=env)
        self.assertEqual(code, 0, out)
        self.assertFalse(os.path.exists(unit))
        with open(calls) as f:
            self.assertEqual(f.read(), "%sstop quillboxpro-sync.service\n%sdaemon-reload\n"
                             % (scope, scope))
        # No verb started a server.
        self.assertFalse(os.path.exists(self.home.path("SyncServer.db")))

    def test_failed_start_up_steps_exit_with_1(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(busy.close)
        busy.bind(("", 0))
        busy.listen(1)
        busy_port = busy.getsockname()[1]
        missing_pem = os.path.join(self.home.root, "missing.pem")

        def db_folder():
            os.remove(self.home.path("SyncServer.db"))  # made by the case before
            os.mkdir(self.home.path("SyncServer.db"))

        cases = [
            ("missing configured certificate", {"Security": {"CertificatePath": missing_pem}},
             [], None, ["Error loading certificate from: %s!" % missing_pem]),
            ("unknown lowest TLS version", {"Security": {"MinTlsVersion": "1.1"}}, [], None,
             ["Invalid [Security] MinTlsVersion"]),
            ("port out of range", {}, ["--port", "70000"], None, ["Invalid port number 70000"]),
            # The body limit is capped at 16 GiB; the largest 64-bit value
            # once overflowed the head's end plus the declared length.
            ("request limit above 16 GiB", {"Service": {"MaxRequestBytes": 17179869185}}, [],
             None, ["Invalid [Service] MaxRequestBytes 17179869185 (1 to 17179869184"]),
            ("request limit of 2^63-1", {"Service": {"MaxRequestBytes": 9223372036854775807}},
             [], None, ["Invalid [Service] MaxRequestBytes 9223372036854775807"]),
            ("port in use", {}, ["--port", str(busy_port)], None, ["Failed to create socket!"]),
            # "--log_file" without its path stops the reading of the command
            # line; the start-up goes on to the database.
            ("database cannot open", {}, ["--port", "0", "--log_file", "5"], db_folder,
             ["Command line error: no file path parameter found!",
              "Error loading storage (%s)!" % self.home.path("SyncServer.db")]),
        ]
        for label, sections, args, prepare, messages in cases:
            with self.subTest(label):
                config = os.path.join(self.home.root, "case.ini")
                qb_e2e.write_ini(config, sections)
                if prepare:
                    prepare()
                code, out = run_program(self.home, ["--config", config] + args)
                self.assertEqual(code, 1, out)
                for message in messages:
                    self.assertIn(message, out)
                self.assertNotIn("started on port", out)
        self.assertFalse(os.path.exists(missing_pem))


if __name__ == "__main__":
    qb_e2e.main()
