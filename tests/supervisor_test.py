#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The example supervisor against the stand-in: every end of a run told
apart, a retry driven by a launch#L: rule, eight launches in parallel on one
record file, and the record read back with its quoted values decoded.

    tests/supervisor_test.py LAUNCHER STANDIN_DIR EXAMPLES_DIR
"""

import os
import sys
import tempfile
import threading
import unittest

LAUNCHER, STANDIN_DIR, EXAMPLES_DIR = sys.argv[1:4]
del sys.argv[1:4]
sys.path.insert(0, EXAMPLES_DIR)
os.environ["VELNOR_KRUN"] = LAUNCHER
import supervisor  # noqa: E402


class Supervisor(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.record = os.path.join(self.dir, "record")
        os.mkdir(os.path.join(self.dir, "root"))

    def tearDown(self):
        self.scratch.cleanup()

    def options(self, *extra, name="v", exec_words=("/bin/sh",)):
        return ["--root", os.path.join(self.dir, "root"), "--vsock-port", "1024",
                "--vsock-sock", os.path.join(self.dir, name + ".sock"), *extra, "--", *exec_words]

    def env(self, **variables):
        return dict(os.environ, LD_LIBRARY_PATH=STANDIN_DIR, KRUN_RECORDER_FILE=self.record, **variables)

    def test_the_machines_status_is_not_the_launchers(self):
        for status in (0, 2, 125, 137):
            outcome = supervisor.launch(self.options(name=f"s{status}"), env=self.env(KRUN_RECORDER_START=f"exit:{status}"))
            self.assertEqual((outcome.kind, outcome.status), ("machine", status))
        usage = supervisor.launch(self.options("--cpus", "x"), env=self.env())
        self.assertEqual((usage.kind, usage.status, usage.message), ("usage", 2, "invalid value for --cpus: x"))
        host = supervisor.launch(["--root", "/nonexistent"] + self.options()[2:], env=self.env())
        self.assertEqual((host.kind, host.status, host.attempts), ("host", 125, 1))
        refused = supervisor.launch(self.options(), env=self.env(KRUN_RECORDER_FAIL="krun_add_vsock=-22"))
        self.assertEqual((refused.kind, refused.call, refused.code, refused.attempts), ("library", "krun_add_vsock", -22, 1))
        returned = supervisor.launch(self.options(), env=self.env(KRUN_RECORDER_START="return:-1"))
        self.assertEqual((returned.kind, returned.call), ("library", "krun_start_enter"))

    def test_a_taken_vsock_path_is_refused_and_left_alone(self):
        # What is at the path may be another, live machine's socket.
        taken = os.path.join(self.dir, "v.sock")
        with open(taken, "w"):
            pass
        outcome = supervisor.launch(self.options(), env=self.env())
        self.assertEqual((outcome.kind, outcome.status, outcome.message),
                         ("host", 125, f"velnor-krun: --vsock-sock {taken}: File exists"))
        self.assertTrue(os.path.exists(taken))
        os.unlink(taken)
        # Our own machine's socket, once it ended, is removed: the next launch runs.
        for _ in range(2):
            self.assertEqual(supervisor.launch(self.options(), env=self.env()).kind, "machine")
        self.assertFalse(os.path.lexists(taken))

    def test_125_without_a_status_line_is_the_environments(self):
        outcome = supervisor.classify([], 125)
        self.assertEqual((outcome.kind, outcome.status), ("environment", 125))
        self.assertEqual(supervisor.classify([], 2).kind, "usage")

    def test_a_retry_driven_by_a_launch_rule(self):
        outcome = supervisor.launch(self.options(), env=self.env(KRUN_RECORDER_FAIL="launch#1:krun_create_ctx=-12"))
        self.assertEqual((outcome.kind, outcome.status, outcome.attempts), ("machine", 0, 2))
        runs = supervisor.read_record(self.record)
        self.assertEqual(sorted(runs), [1, 2])
        self.assertEqual(runs[1][0].result, "= -12")
        self.assertEqual(runs[2][-1].name, "krun_start_enter")

    def test_retries_end(self):
        outcome = supervisor.launch(self.options(), retries=2, pause=0, env=self.env(KRUN_RECORDER_FAIL="krun_create_ctx=-12"))
        self.assertEqual((outcome.kind, outcome.code, outcome.attempts), ("library", -12, 3))

    def test_eight_parallel_launches_on_one_record(self):
        outcomes = {}

        def one(i):
            outcomes[i] = supervisor.launch(self.options("--env", f"I={i}", name=f"p{i}", exec_words=("/bin/sh", f"m{i}")),
                                            env=self.env())

        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual([(o.kind, o.status) for o in outcomes.values()], [("machine", 0)] * 8)
        runs = supervisor.read_record(self.record)
        self.assertEqual(sorted(runs), list(range(1, 9)))
        seen = sorted(supervisor.guest_command(calls)[1] for calls in runs.values())
        self.assertEqual(seen, sorted([[f"I={i}".encode()] for i in range(8)]))

    def test_the_record_reader_decodes_every_byte(self):
        words = ["/bin/sh", "-c", 'printf "%s\\n" "$x"', "tab\there", "\x01", "é 日本"]
        # The kernel's line, then the config file; either way the guest gets the last entry of a name.
        for extra in (("--env", "A=1", "--env", "B=2", "--env", "A=3"), ("--env", 'Q=x"y', "--env", "Q=z")):
            supervisor.launch(self.options(*extra, exec_words=words), env=self.env())
        runs = supervisor.read_record(self.record)
        for run, env in ((runs[1], [b"B=2", b"A=3"]), (runs[2], [b"Q=z"])):
            command, entries, workdir = supervisor.guest_command(run)
            self.assertEqual(command, [w.encode() for w in words])
            self.assertEqual((entries, workdir), (env, b"/"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
