#!/usr/bin/python3
"""Each program a user may start answers --help with what it is, its arguments and where its log
goes (exit 0), and turns away an argument it does not take by naming it (exit 2), under its own
name as its other messages give it: as an ordinary user, without a display or a session, before it
needs root, X or a socket. The screen service started so says on standard error why it cannot run.

    check_help.py PROGRAM...
"""

import os
import pwd
import subprocess
import sys
import unittest

PROGRAMS = []
BOGUS = "--no-such-option"
SCREEN_SERVICE = "com.kelvaro.portweaver.service.deskgate"


def run_as_user(program, *args):
    env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}
    command = [program] + list(args)
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        command = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"] + command
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


class Help(unittest.TestCase):
    def test_help_says_what_the_program_is_and_where_its_log_goes(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                result = run_as_user(program, "--help")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith("usage: "), result.stdout)
                self.assertIn("\nLog: ", result.stdout)
                self.assertIn("--help", result.stdout)
                self.assertGreater(len(result.stdout.splitlines()), 4, result.stdout)

    def test_an_unknown_argument_is_named_and_refused(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                result = run_as_user(program, BOGUS)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                first = result.stderr.split("\n", 1)[0]
                self.assertTrue(first.startswith(os.path.basename(program) + ": unknown "), result.stderr)
                self.assertTrue(first.endswith(" '%s'" % BOGUS), result.stderr)
                self.assertIn("usage: ", result.stderr)

    def test_the_screen_service_says_why_it_cannot_run_without_a_display(self):
        service = [p for p in PROGRAMS if os.path.basename(p) == SCREEN_SERVICE]
        self.assertEqual(len(service), 1, PROGRAMS)
        result = run_as_user(service[0])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "%s: needs an X11 session: DISPLAY is not set; start it from a desktop "
                                        "session\n" % SCREEN_SERVICE)


if __name__ == "__main__":
    PROGRAMS.extend(sys.argv[1:])
    # nobody runs the programs where they were built.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    from tree_access import open_trees_to_other_users
    closed = open_trees_to_other_users([os.path.commonpath([os.path.dirname(p) for p in PROGRAMS])])
    if closed:
        print("other users cannot reach the programs' folders: %s" % closed, file=sys.stderr)
    sys.exit(0 if unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result.wasSuccessful() else 1)
