#!/usr/bin/python3
"""The scenario runner refuses a run in which nothing ran, and the scenarios' private mounts keep the
source and build trees reachable wherever they lie (a clone in /tmp, a build in /tmp), refusing
loudly a mount that would hide one. Run by ctest with the build folder as argument; the mount
cases need root (exit 77, skipped, otherwise)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run")
sys.path.insert(0, os.path.join(HERE, "lib"))
import private_mounts  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None


class Runner(unittest.TestCase):
    def test_a_run_in_which_no_scenario_ran_fails(self):
        ran = subprocess.run([RUNNER, "no-such-scenario"], env=dict(os.environ, KL_BUILD_DIR=BUILD),
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertIn("no scenario ran", ran.stdout)
        self.assertEqual(ran.stdout.splitlines()[-1], "0 passed, 0 failed")


# Each case runs in a mount namespace of its own (a child that unshares), so that nothing it mounts
# reaches the machine; the child prints what it saw.
INSIDE = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import private_mounts
top, case = sys.argv[2], sys.argv[3]
seen = {}
try:
    keep = (os.environ["KEPT"],)
    if case == "tmpfs-over-parent":
        private_mounts.mount_over(top, "-t", "tmpfs", "-o", "mode=1777", "tmpfs", keep=keep)
    elif case == "overlay-over-parent":
        layers = os.environ["LAYERS"]
        private_mounts.mount_over(top, "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s/upper,workdir=%s/work"
                                  % (top, layers, layers), keep=keep)
    elif case == "over-the-tree":
        private_mounts.mount_over(os.environ["KL_BUILD_DIR"], "-t", "tmpfs", "tmpfs")
    seen["mounted"] = True
except private_mounts.HiddenTree as error:
    seen["refused"] = str(error)
seen["build"] = os.path.exists(os.path.join(os.environ["KL_BUILD_DIR"], "program"))
seen["kept"] = os.path.exists(os.path.join(os.environ["KEPT"], "log"))
seen["beside"] = os.path.exists(os.path.join(top, "beside"))
seen["mode"] = oct(os.stat(os.path.dirname(os.path.dirname(os.environ["KL_BUILD_DIR"]))).st_mode & 0o777)
print(json.dumps(seen))
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root (mount namespaces)")
class PrivateMounts(unittest.TestCase):
    def setUp(self):
        # A machine's folder (top) holding a clone with its build, a work folder and a file beside them.
        self.top = tempfile.mkdtemp(prefix="kl-mounts-")
        self.clone = os.path.join(self.top, "x", "clone")
        self.build = os.path.join(self.clone, "build", "asan")
        self.kept = os.path.join(self.top, "work")
        os.makedirs(self.build)
        os.makedirs(self.kept)
        self.layers = tempfile.mkdtemp(prefix="kl-mounts-layers-")
        os.makedirs(os.path.join(self.layers, "upper"))
        os.makedirs(os.path.join(self.layers, "work"))
        for path in (os.path.join(self.clone, "marker"), os.path.join(self.build, "program"),
                     os.path.join(self.kept, "log"), os.path.join(self.top, "beside")):
            open(path, "w").close()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.top, self.layers], check=True)

    def inside(self, case):
        env = dict(os.environ, KL_BUILD_DIR=self.build, KEPT=self.kept, LAYERS=self.layers)
        env.pop("KL_RELEASE_BUILD_DIR", None)
        ran = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", INSIDE,
                              os.path.join(HERE, "lib"), self.top, case], env=env, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        return json.loads(ran.stdout.splitlines()[-1])

    def test_a_mount_over_the_trees_parent_keeps_them_and_hides_the_rest(self):
        # The build and the scenario's kept folder are the trees here (the source tree is this
        # checkout, elsewhere).
        for case in ("tmpfs-over-parent", "overlay-over-parent"):
            with self.subTest(case):
                seen = self.inside(case)
                self.assertTrue(seen.get("mounted"), seen)
                self.assertTrue(seen["build"], seen)
                self.assertTrue(seen["kept"], seen)
                if case == "tmpfs-over-parent":
                    self.assertFalse(seen["beside"], "the private folder still shows the machine's: %s" % seen)
                    self.assertEqual(seen["mode"], "0o755", "folders down to the tree must be open to other users")

    def test_a_mount_over_a_tree_itself_is_refused(self):
        seen = self.inside("over-the-tree")
        self.assertIn("would hide the tree", seen.get("refused", ""), seen)
        self.assertTrue(seen["build"], seen)

    def test_a_program_under_a_mount_it_cannot_keep_trees_in_is_refused(self):
        with self.assertRaises(private_mounts.HiddenTree):
            private_mounts.refuse_hidden("/run", "/run/user/0/kl-e2e-x")
        private_mounts.refuse_hidden("/run", "/tmp/kl-e2e-x", "/running")


if __name__ == "__main__":
    unittest.main()
