#!/usr/bin/python3
"""scripts/slurm/separate-array on a real Slurm: a private single-node cluster
(tests/slurm/local-cluster) in a temporary folder, an array over 20 short WAV files (one of
them not audio, two of them sharing a file name in different folders, one listed twice),
one task's tool killed midway. Checks that every good input is separated exactly once, the
bad one is reported failed, the killed task was requeued and resumed, and the daemons are
stopped and their folder removed.

Runs only when STEMFORGE_TEST_SLURM=1 (it installs slurm-wlm and munge with
scripts/setup --slurm and starts daemons as root) and the built tool is $STEMFORGE_TOOL;
else it exits 77, which ctest reports as skipped. The tool separates with its default
models (the source tree's), two threads a task.
"""
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
from stemforge import shared  # noqa: E402
CLUSTER = os.path.join(HERE, "local-cluster")
SEPARATE_ARRAY = os.path.join(ROOT, "scripts", "slurm", "separate-array")
STEMS = list(shared.STEMS)  # the library's order
NAME = "{folder}_{track}_{stem}.{ext}"
PER_TASK = 4
VICTIM = 1            # the array task whose tool is killed
DEADLINE_S = 300      # guards against a hang only; nothing here is a speed check


TOOL = os.environ.get("STEMFORGE_TOOL", "")


def write_wav(path, seconds, freq):
    frames = int(44100 * seconds)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
                               (int(8000 * math.sin(2 * math.pi * freq * i / 44100)) for i in range(frames))))


def output_names(path):
    track = os.path.splitext(os.path.basename(path))[0]
    folder = os.path.basename(os.path.dirname(path))
    return {NAME.format(folder=folder, track=track, stem=s, ext="wav") for s in STEMS}


def wait_until(what, test, step=0.1):
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"gave up after {DEADLINE_S} s waiting for {what}")


def read_text(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as f:
        return f.read()


def read_jsonl(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


class SeparateArray(unittest.TestCase):
    """One array run, checked from several sides."""

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        subprocess.run([os.path.join(ROOT, "scripts", "setup"), "--slurm"], check=True)
        cls.tmp = tempfile.mkdtemp(prefix="stemforge-slurm-")
        os.chmod(cls.tmp, 0o755)  # munged wants the folders above its socket open to all
        cls.cluster = os.path.join(cls.tmp, "cluster")
        try:
            cls.make_inputs()
            cls.env = dict(os.environ, SLURM_CONF=os.path.join(cls.cluster, "slurm.conf"),
                           STEMFORGE_TOOL=TOOL)
            subprocess.run([CLUSTER, "start", cls.cluster, "4"], check=True)
            cls.daemons = [int(read_text(cls.cluster, "run", f))
                           for f in ("munged.pid", "slurmctld.pid", "slurmd.pid")]
            try:
                cls.run_array()
            finally:
                subprocess.run([CLUSTER, "stop", cls.cluster], check=True)
        except BaseException:
            cls.tearDownClass()
            raise
        print(f"slurm test: {time.monotonic() - cls.started:.0f} s in all", flush=True)

    @classmethod
    def tearDownClass(cls):
        if os.path.isdir(cls.cluster):
            subprocess.run([CLUSTER, "stop", cls.cluster])
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def make_inputs(cls):
        cls.good = []
        for folder in ("a", "b"):
            os.makedirs(os.path.join(cls.tmp, "in", folder))
        for i in range(1, 19):
            cls.good.append(os.path.join(cls.tmp, "in", "a", f"song {i:02d}.wav"))
        # The same file name in another folder, told apart by the name pattern's {folder}.
        cls.good.append(os.path.join(cls.tmp, "in", "b", "song 07.wav"))
        for i, path in enumerate(cls.good):
            write_wav(path, 2.0, 220 + 20 * i)
        cls.bad = os.path.join(cls.tmp, "in", "a", "broken.wav")
        with open(cls.bad, "wb") as f:
            f.write(b"RIFF but not a wave file at all")
        names = cls.good[:10] + [cls.bad] + cls.good[10:] + [cls.good[3]]  # one listed twice
        cls.list = os.path.join(cls.tmp, "list")
        with open(cls.list, "w", encoding="utf-8") as f:
            f.write("".join(n + "\n" for n in names))

    @classmethod
    def slurm(cls, *args):
        return subprocess.run(list(args), capture_output=True, text=True, env=cls.env).stdout

    @classmethod
    def job_state(cls, job):
        fields = dict(f.split("=", 1) for f in cls.slurm("scontrol", "-o", "show", "job", job).split() if "=" in f)
        return fields.get("JobState", "")

    @classmethod
    def run_array(cls):
        cls.out = os.path.join(cls.tmp, "out")
        cls.state = os.path.join(cls.tmp, "state")
        submitted = subprocess.run(
            [SEPARATE_ARRAY, cls.list, cls.out, "--per-task", str(PER_TASK), "--state", cls.state,
             "--cpus-per-task=2", "--", "--name", NAME],
            capture_output=True, text=True, env=cls.env)
        print(submitted.stdout + submitted.stderr, end="", flush=True)
        assert submitted.returncode == 0, "separate-array failed"
        jobs = dict(line.split() for line in read_text(cls.state, "jobs").splitlines())
        cls.array, totals = jobs["array"], jobs["totals"]

        # Kill the victim's tool once it has finished one input and before its last.
        victim_manifest = os.path.join(cls.state, "manifests", f"{VICTIM}.jsonl")
        pidfile = os.path.join(cls.state, "tasks", f"{VICTIM}.pid")

        def started_one():
            return os.path.exists(pidfile) and len(read_jsonl(victim_manifest)) >= 1
        wait_until(f"task {VICTIM} to finish its first input", started_one, step=0.05)
        os.kill(int(read_text(pidfile)), signal.SIGKILL)
        cls.before_kill = [e["input"] for e in read_jsonl(victim_manifest)]
        print(f"killed task {VICTIM}'s tool after {len(cls.before_kill)} of {PER_TASK} inputs", flush=True)

        # Slurm holds a requeued job for two minutes before it may start again; the test
        # does not wait that long.
        task = f"{cls.array}_{VICTIM}"

        def requeued():
            state = cls.job_state(task)
            if state not in ("RUNNING", "COMPLETING", "REQUEUED", "PENDING"):
                raise AssertionError(f"task {VICTIM} ended {state} without a requeue:\n"
                                     + read_text(cls.state, "attempts", str(VICTIM)))
            return state == "PENDING"
        wait_until(f"task {VICTIM} to be requeued", requeued)
        cls.slurm("scontrol", "update", f"JobId={task}", "StartTime=now")
        wait_until("the totals job to end", lambda: cls.slurm("squeue", "-h", "-j", totals, "-o", "%T").strip() == ""
                   and os.path.exists(os.path.join(cls.state, "summary.json")), step=0.5)
        cls.victim_job = cls.slurm("scontrol", "show", "job", task)
        print(read_text(cls.state, "summary.txt"), end="", flush=True)

    def manifest_lines(self):
        lines = []
        for name in sorted(os.listdir(os.path.join(self.state, "manifests"))):
            lines += read_jsonl(os.path.join(self.state, "manifests", name))
        return lines

    def test_every_good_input_is_separated_exactly_once(self):
        lines = self.manifest_lines()
        for path in self.good:
            with self.subTest(input=path):
                self.assertEqual(sum(1 for e in lines if e["input"] == path and e["status"] == "done"), 1)
        # The tool killed midway leaves its private folder behind, and nothing else.
        written = set(os.listdir(self.out))
        expected = set().union(*(output_names(p) for p in self.good))
        self.assertLessEqual(expected, written)
        for name in written - expected:
            self.assertRegex(name, r"^\.stemforge-\d+-\d+$")
        self.assertFalse(output_names(self.bad) & written)

    def test_the_bad_input_is_reported_failed(self):
        merged = {e["input"]: e for e in read_jsonl(os.path.join(self.state, "manifest.jsonl"))}
        self.assertEqual(merged[self.bad]["status"], "failed")
        self.assertTrue(merged[self.bad]["error"])
        self.assertEqual(merged[self.bad]["outputs"], {})
        self.assertEqual({p for p, e in merged.items() if e["status"] == "done"}, set(self.good))

    def test_the_killed_task_was_requeued_and_resumed(self):
        self.assertIn("Restarts=1", self.victim_job)
        self.assertIn("JobState=COMPLETED", self.victim_job)
        attempts = read_text(self.state, "attempts", str(VICTIM))
        self.assertEqual(attempts.count(": starting with 2 thread(s)"), 2, attempts)
        self.assertIn("requeued", attempts)
        # The second attempt skipped what the first had finished and did the rest.
        lines = read_jsonl(os.path.join(self.state, "manifests", f"{VICTIM}.jsonl"))
        skipped = [e["input"] for e in lines if e["status"] == "skipped"]
        self.assertEqual(skipped, self.before_kill)
        self.assertEqual(len({e["input"] for e in lines}), PER_TASK)

    def test_totals(self):
        summary = json.loads(read_text(self.state, "summary.json"))
        got = {k: summary[k] for k in ("inputs", "tasks", "done", "skipped", "failed", "not_run",
                                       "requeued_tasks", "separated_more_than_once")}
        self.assertEqual(got, {"inputs": 20, "tasks": 5, "done": 19, "skipped": 0, "failed": 1,
                               "not_run": 0, "requeued_tasks": {str(VICTIM): 1},
                               "separated_more_than_once": []})
        self.assertAlmostEqual(summary["audio_hours"] * 3600, 19 * 2.0, delta=1)

    def test_the_daemons_are_stopped_and_their_folder_removed(self):
        self.assertFalse(os.path.exists(self.cluster))
        for pid in self.daemons:
            with self.subTest(pid=pid):
                self.assertFalse(os.path.exists(f"/proc/{pid}"), f"process {pid} still runs")


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


if __name__ == "__main__":
    if os.environ.get("STEMFORGE_TEST_SLURM") != "1":
        print("skipped: set STEMFORGE_TEST_SLURM=1 to run the Slurm test (it installs slurm-wlm and munge "
              "and starts a private cluster as root): STEMFORGE_TEST_SLURM=1 ctest --test-dir build -L slurm")
        sys.exit(77)
    if not (TOOL and os.access(TOOL, os.X_OK)):
        print("skipped: the Slurm test runs the built tool, $STEMFORGE_TOOL (configure with STEMFORGE_BUILD_TOOLS=ON)")
        sys.exit(77)
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop_on_signal)
    unittest.main(verbosity=2)
