#!/usr/bin/python3
""".ci/skipped on the JUnit file of a real CTest run: a small generated project whose tests
skip in each way this tree's tests do (exit status 77 with a reason, a GoogleTest case that
called GTEST_SKIP, a Python group that passed with a case skipped) beside tests that pass
and fail; each skip is listed with its reason, nothing else is."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = os.path.join(ROOT, ".ci", "skipped")
CMAKE = os.environ.get("STEMFORGE_CMAKE", "cmake")
CTEST = os.environ.get("STEMFORGE_CTEST", "ctest")

PROJECT = textwrap.dedent(r"""
    cmake_minimum_required(VERSION 3.21)
    project(skips NONE)
    enable_testing()
    add_test(NAME pkg.missing COMMAND sh -c "echo 'skipped: needs chromium (scripts/setup --browser)'; exit 77")
    set_tests_properties(pkg.missing PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME "Rows/Row.Fails/hook  # GetParam() = hook" COMMAND sh -c "printf '[ RUN      ] Rows/Row.Fails/hook\nt.cpp:7: Skipped\nneeds the allocation hook\n\n[  SKIPPED ] Rows/Row.Fails/hook (0 ms)\n'")
    set_tests_properties("Rows/Row.Fails/hook  # GetParam() = hook" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    add_test(NAME python.group COMMAND sh -c "echo \"test_a (test_mod.Group.test_a) ... ok\"; echo \"test_pip (test_mod.Group.test_pip) ... skipped 'pip is not installed'\"; echo OK")
    add_test(NAME plain.pass COMMAND sh -c "echo 'all fine, nothing skipped'")
    add_test(NAME plain.fail COMMAND sh -c "echo \"test_b (m.G.test_b) ... skipped 'counted in a failed group'\"; exit 1")
""")


class Skipped(unittest.TestCase):
    def test_lists_every_kind_of_skip_with_its_reason(self):
        with tempfile.TemporaryDirectory() as work:
            src, build = os.path.join(work, "src"), os.path.join(work, "build")
            os.mkdir(src)
            with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
                f.write(PROJECT)
            subprocess.run([CMAKE, "-S", src, "-B", build], check=True, capture_output=True)
            junit = os.path.join(work, "results.xml")
            subprocess.run([CTEST, "--test-dir", build, "--output-junit", junit], capture_output=True)
            r = subprocess.run([sys.executable, SKIPPED, f"suite={junit}", f"later={work}/absent.xml"],
                               capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "skipped tests, suite: 3",
            "  pkg.missing: needs chromium (scripts/setup --browser)",
            "  Rows/Row.Fails/hook: needs the allocation hook",
            "  python.group: Group.test_pip: pip is not installed",
            "skipped tests, later: no results (the run stopped before it)",
        ])

    def test_usage(self):
        r = subprocess.run([sys.executable, SKIPPED], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("LABEL=FILE", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
