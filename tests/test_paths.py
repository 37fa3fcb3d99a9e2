#!/usr/bin/python3
"""Every path of the source tree that a tracked file names (a script in a comment or a call,
a document in a link, a source in a table) exists, relative to the top or to the naming
file's folder: a file moved without its callers fails here, with the file and the path."""
import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A path starts at one of the tree's top folders, where no other path character precedes it
# (build/tools/stemforge is not read from its middle), or right after the top as a script or
# CMake names it ($root/, ${PROJECT_SOURCE_DIR}/).
TOP = "|".join(("(?<![\\w./~$-])", "(?<=\\$root/)", "(?<=\\${root}/)", "(?<=\\${PROJECT_SOURCE_DIR}/)"))
PATH = re.compile(f"(?:{TOP})((?:\\.ci|bindings|cmake|docs|fuzz|include|models|scripts|src|tests|tools)/[\\w./-]*[\\w/])")
# Names of a pattern rather than of one file: tests/test_<area>.cpp, tools/cli/{a,b}.cpp, test_*.cpp.
PATTERN_NEXT = "{<*"
# Paths that are not the source tree's.
ELSEWHERE = {
    "include/onnxruntime_c_api.h": "inside the ONNX Runtime prefix (CMakeLists.txt)",
}
# The models' folder keeps its own notes, whose history names files that have left the tree;
# this file names missing paths on purpose, as examples.
OWN_NOTES = ("models/",)
THIS = os.path.relpath(os.path.abspath(__file__), ROOT)
BINARY = (".png", ".onnx", ".wav", ".flac", ".mp3", ".ogg", ".svg", ".npz", ".pt")


def tracked_files():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, check=True).stdout
    return [f for f in out.decode().split("\0")
            if f and f != THIS and not f.startswith(OWN_NOTES) and not f.endswith(BINARY)]


def missing_paths(files, root=ROOT):
    missing = []
    for name in files:
        try:
            with open(os.path.join(root, name), encoding="utf-8") as f:
                text = f.read()
        except (UnicodeDecodeError, FileNotFoundError):
            continue
        for m in PATH.finditer(text):
            path = m.group(1).rstrip("/.")
            if text[m.end():m.end() + 1] in PATTERN_NEXT or path in ELSEWHERE:
                continue
            if not any(os.path.exists(os.path.join(base, path))
                       for base in (root, os.path.join(root, os.path.dirname(name)))):
                line = text.count("\n", 0, m.start()) + 1
                missing.append(f"{name}:{line}: {path}")
    return missing


class Paths(unittest.TestCase):
    def test_every_named_path_exists(self):
        try:
            files = tracked_files()
        except (OSError, subprocess.CalledProcessError):
            self.skipTest("not a git checkout")
        self.assertGreater(len(files), 50)
        self.assertEqual(missing_paths(files), [])

    def test_a_moved_file_is_found(self):
        # The check itself: a name of a file that is not there is reported with its line.
        with tempfile.TemporaryDirectory() as top:
            for folder, name in (("scripts", "setup"), ("tests/slurm", "notes.md")):
                os.makedirs(os.path.join(top, folder), exist_ok=True)
                open(os.path.join(top, folder, name), "w").close()
            with open(os.path.join(top, "tests/slurm/notes.md"), "w") as f:
                f.write("see scripts/setup and\nscripts/no-such-script, or (tests/slurm/) and tests/test_<area>.cpp.\n"
                        "$root/scripts/gone too; build/tools/x and $work/tests/x are not ours.\n")
            self.assertEqual(missing_paths(["tests/slurm/notes.md"], top),
                             ["tests/slurm/notes.md:2: scripts/no-such-script", "tests/slurm/notes.md:3: scripts/gone"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
