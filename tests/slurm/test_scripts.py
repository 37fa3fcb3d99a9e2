#!/usr/bin/python3
"""scripts/slurm/ without a cluster: how separate-array reads the list and its options
(--dry-run), and how merge-manifests settles each input's status from the task manifests."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEPARATE_ARRAY = os.path.join(ROOT, "scripts", "slurm", "separate-array")
MERGE = os.path.join(ROOT, "scripts", "slurm", "merge-manifests")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="stemforge-slurm-scripts-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


# {name, list lines (bytes), arguments after LIST OUT, exit status, text in stderr or stdout}
LIST_CASES = [
    ("repeated_line", [b"a/x.wav", b"a/y.wav", b"a/x.wav"], [], 0, "1 repeated line(s) of the list dropped"),
    ("same_name_two_folders", [b"a/song.wav", b"b/song.flac"], [], 2,
     "a/song.wav and {dir}/b/song.flac would write the same stems (song_{{stem}}.{{ext}})"),
    ("same_name_told_apart", [b"a/song.wav", b"b/song.flac"], ["--", "--name", "{folder}_{track}_{stem}.{ext}"], 0, ""),
    ("same_name_pattern_with_equals", [b"a/song.wav", b"b/song.flac"], ["--", "--name={folder}-{track}-{stem}.{ext}"], 0, ""),
    ("pattern_without_folder", [b"a/song.wav", b"b/song.flac"], ["--", "--name", "{track}-{stem}.{ext}"], 2,
     "would write the same stems (song-{{stem}}.{{ext}})"),
    ("names_with_spaces_and_empty_lines", [b"a/my song.wav", b"", b"b/other one.wav", b""], [], 0, ""),
    ("not_utf8", [b"a/x.wav", b"a/\xff.wav"], [], 2, "list:2: the name is not UTF-8"),
    ("empty_list", [b"", b""], [], 2, "names no input"),
    ("array_is_ours", [b"a/x.wav"], ["--array=0-3"], 2, "--array is set by separate-array itself"),
    ("short_array_is_ours", [b"a/x.wav"], ["-a", "0-3"], 2, "-a is set by separate-array itself"),
    ("per_task_zero", [b"a/x.wav"], ["--per-task", "0"], 2, "--per-task wants a whole number from 1, not '0'"),
    ("per_task_missing_value", [b"a/x.wav"], ["--per-task"], 2, "--per-task wants a value"),
    ("max_requeue_negative", [b"a/x.wav"], ["--max-requeue=-1"], 2, "--max-requeue wants a whole number from 0, not '-1'"),
]


class SeparateArrayList(Workspace):
    def run_tool(self, lines, args, list_name="list"):
        with open(self.path(list_name), "wb") as f:
            f.write(b"\n".join(lines) + b"\n")
        return subprocess.run([SEPARATE_ARRAY, list_name, "out", "--dry-run", "--state", self.path("state")] + args,
                              cwd=self.dir, capture_output=True, text=True)

    def test_list_cases(self):
        for name, lines, args, status, text in LIST_CASES:
            with self.subTest(name):
                shutil.rmtree(self.path("state"), ignore_errors=True)
                done = self.run_tool(lines, args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(text.format(dir=self.dir), done.stderr + done.stdout)

    def test_slices_hold_the_list_in_order_with_absolute_names(self):
        names = [f"in/track {i}.wav".encode() for i in range(5)]
        done = self.run_tool(names, ["--per-task", "2", "--throttle", "3", "-p", "batch", "--", "--stems", "vocals"])
        self.assertEqual(done.returncode, 0, done.stderr)
        slices = [read(self.path("state", "slices", f"{i}.list")) for i in range(3)]
        self.assertEqual("".join(slices), "".join(f"{self.dir}/in/track {i}.wav\n" for i in range(5)))
        self.assertEqual(slices[2], f"{self.dir}/in/track 4.wav\n")
        self.assertFalse(os.path.exists(self.path("state", "slices", "3.list")))
        array, totals = done.stdout.splitlines()
        # The user's sbatch options come after the defaults (they win) and before the array.
        self.assertRegex(array, r"--output=\S+/logs/%A_%a\.out -p batch --array=0-2%3 \S+/array-task ")
        self.assertTrue(array.endswith(f" 2 {self.dir}/out stemforge --stems vocals"), array)
        self.assertIn("-p batch --cpus-per-task=1", totals)
        self.assertIn("--dependency=afterany:{array}", totals)

    def test_a_state_folder_is_used_once(self):
        self.assertEqual(self.run_tool([b"x.wav"], []).returncode, 0)
        done = self.run_tool([b"x.wav"], [])
        self.assertEqual(done.returncode, 2)
        self.assertIn("already holds a submitted list; choose another --state", done.stderr)


def line(name, status, duration=None, error=None, elapsed=1.0):
    return {"input": name, "status": status, "outputs": {} if status == "failed" else {"vocals": name + ".v"},
            "duration": duration, "elapsed": elapsed, "error": error}


# {name, manifest lines of one task (in the order written), expected merged status, error}
MERGE_CASES = [
    ("done", [line("x", "done", 60)], "done", None),
    ("done_then_skipped_on_resume", [line("x", "done", 60), line("x", "skipped")], "done", None),
    ("skipped_only", [line("x", "skipped")], "skipped", None),
    ("failed_then_done", [line("x", "failed", error="e1"), line("x", "done", 60)], "done", None),
    ("failed_twice_keeps_last_error", [line("x", "failed", error="e1"), line("x", "failed", error="e2")], "failed", "e2"),
    ("no_line", [], "not run", None),
]


class MergeManifests(Workspace):
    def state(self, names, manifest_lines, extra=""):
        for sub in ("slices", "manifests", "attempts"):
            os.makedirs(self.path("state", sub), exist_ok=True)
        text = "".join(n + "\n" for n in names)
        for f in ("list", os.path.join("slices", "0.list")):
            with open(self.path("state", f), "w") as out:
                out.write(text)
        with open(self.path("state", "manifests", "0.jsonl"), "w") as out:
            out.write("".join(json.dumps(e) + "\n" for e in manifest_lines) + extra)
        with open(self.path("state", "attempts", "0"), "w") as out:
            out.write("t attempt 0 on n: starting with 2 thread(s)\nt attempt 0 on n: tool ended (status 137): requeued\n"
                      "t attempt 1 on n: starting with 2 thread(s)\nt attempt 1 on n: slice done, status 0\n")
        return subprocess.run([MERGE, self.path("state")], capture_output=True, text=True)

    def test_status_of_an_input(self):
        for name, lines, status, error in MERGE_CASES:
            with self.subTest(name):
                shutil.rmtree(self.path("state"), ignore_errors=True)
                done = self.state(["x"], lines)
                self.assertEqual(done.returncode, 0 if status in ("done", "skipped") else 1, done.stdout)
                merged = [json.loads(t) for t in read(self.path("state", "manifest.jsonl")).splitlines()]
                self.assertEqual([(e["input"], e["status"], e["error"], e["task"]) for e in merged],
                                 [("x", status, error, 0)])

    def test_totals(self):
        done = self.state(["a", "b", "c", "d"],
                          [line("a", "done", 1800), line("b", "failed", error="cannot decode b"),
                           line("a", "skipped"), line("c", "done", 1800), line("c", "done", 1800)],
                          extra='{"input": "a", "status"\n')
        self.assertEqual(done.returncode, 1)
        summary = json.loads(read(self.path("state", "summary.json")))
        self.assertEqual({k: summary[k] for k in ("inputs", "tasks", "done", "skipped", "failed", "not_run",
                                                  "audio_hours", "requeued_tasks", "separated_more_than_once",
                                                  "unreadable_manifest_lines")},
                         {"inputs": 4, "tasks": 1, "done": 2, "skipped": 0, "failed": 1, "not_run": 1,
                          "audio_hours": 1.0, "requeued_tasks": {"0": 1}, "separated_more_than_once": ["c"],
                          "unreadable_manifest_lines": 1})
        for text in ("done 2, skipped 0, failed 1, not run 1", "audio 1.00 h (3600 s)", "requeued: task 0 (1x)",
                     "failed: b: cannot decode b (task 0)", "not run: d (task 0)", "separated more than once: 1"):
            self.assertIn(text, done.stdout)
        self.assertEqual(read(self.path("state", "summary.txt")), done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
