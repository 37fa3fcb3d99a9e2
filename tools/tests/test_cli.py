"""Tests of the stemforge command-line host, run by CTest one class at a time.

The program comes from $STEMFORGE_TOOL; fixture models (a few hundred bytes each) and short
media files are made at test time with tests/fixtures/make_models.py and ffmpeg into
$STEMFORGE_TEST_OUT/<class>.
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import unittest
import wave

TOOL = os.environ.get("STEMFORGE_TOOL", "stemforge")
FFMPEG = os.environ.get("STEMFORGE_FFMPEG", "ffmpeg")
MAKE_MODELS = os.environ.get("STEMFORGE_FIXTURE_MODELS_SCRIPT", "")
OUT = os.environ.get("STEMFORGE_TEST_OUT", "test-output")
ALL_STEMS = ["vocals", "other", "bass", "drums", "instrumental"]


def run(*args, env=None):
    full_env = dict(os.environ)
    full_env.pop("STEMFORGE_MODELS", None)
    full_env.update(env or {})
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=full_env, timeout=300)


def make_media(path, seconds=2.0, rate=44100, channels=2, extra=()):
    """A short, fixed-seed noise-plus-tone recording in the container the name asks for."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    source = (f"sine=frequency=440:sample_rate={rate}:duration={seconds}[a];"
              f"anoisesrc=seed=7:amplitude=0.1:sample_rate={rate}:duration={seconds}[b];"
              f"[a][b]amix=inputs=2")
    subprocess.run([FFMPEG, "-v", "error", "-y", "-filter_complex", source, "-ac", str(channels),
                    *extra, path], check=True)
    return path


def make_models(directory, *kinds):
    subprocess.run([sys.executable, MAKE_MODELS, directory, *(kinds or ("identity",))], check=True)
    return directory


def wav_frames(path):
    """Frames of a 16-bit stereo 44.1 kHz WAV file; fails on any other format."""
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, 44100, 2), path
        return w.getnframes()


class Case(unittest.TestCase):
    """Gives each class its own folder, media files and identity models."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.abspath(os.path.join(OUT, cls.__name__))
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        cls.models = make_models(os.path.join(cls.dir, "models"))
        cls.mp3 = make_media(os.path.join(cls.dir, "in", "a.mp3"))
        cls.mp4 = make_media(os.path.join(cls.dir, "in", "b.mp4"), extra=("-c:a", "aac"))

    def out(self, name):
        path = os.path.join(self.dir, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def assertStems(self, directory, base, stems):
        """Exactly the named stems of base are in directory, each a full-length WAV file."""
        expected = sorted(f"{base}_{s}.wav" for s in stems)
        found = sorted(f for f in os.listdir(directory) if f.startswith(base + "_"))
        self.assertEqual(found, expected)
        for name in expected:
            self.assertAlmostEqual(wav_frames(os.path.join(directory, name)), 2 * 44100, delta=4410)


class Usage(unittest.TestCase):
    # name, arguments, text expected on stderr; every one exits 2 and writes nothing.
    CASES = [
        ("usage-1.1 no command", [], "no command given"),
        ("usage-1.2 unknown command", ["split", "a.mp3"], "unknown command 'split'"),
        ("usage-1.3 no input", ["separate", "-o", "out"], "separate needs at least one input file"),
        ("usage-1.4 no output dir", ["separate", "a.mp3"], "separate needs -o DIR"),
        ("usage-1.5 unknown stem", ["separate", "a.mp3", "-o", "x", "--stems", "vocals,guitar"],
         "unknown stem 'guitar'"),
        ("usage-1.6 empty stem list", ["separate", "a.mp3", "-o", "x", "--stems", ","], "--stems names no stem"),
        ("usage-1.7 jobs zero", ["separate", "a.mp3", "-o", "x", "--jobs", "0"], "--jobs wants a number"),
        ("usage-1.8 jobs text", ["separate", "a.mp3", "-o", "x", "-jmany"], "--jobs wants a number"),
        ("usage-1.9 option without value", ["separate", "a.mp3", "-o"], "-o needs a value"),
        ("usage-1.10 unknown option", ["probe", "a.mp3", "--fast"], "unknown option --fast"),
        ("usage-1.11 mute without mode", ["mute", "a.mp3", "-o", "k.wav"], "mute needs --mode"),
        ("usage-1.12 mute bad mode", ["mute", "a.mp3", "-o", "k.wav", "--mode", "drums"], "unknown mode 'drums'"),
        ("usage-1.13 mute two inputs", ["mute", "a.mp3", "b.mp3", "-o", "k.wav", "--mode", "vocal"],
         "mute takes one input file"),
        ("usage-1.14 mute without output", ["mute", "a.mp3", "--mode", "vocal"], "mute needs -o OUT"),
        ("usage-1.15 mute into a directory", ["mute", "a.mp3", "-o", "/", "--mode", "vocal"], "is a directory"),
        ("usage-1.16 stems on probe", ["probe", "a.mp3", "--stems", "vocals"], "--stems does not apply to probe"),
        ("usage-1.17 mode on separate", ["separate", "a.mp3", "-o", "x", "--mode", "vocal"],
         "--mode does not apply to separate"),
        ("usage-1.18 jobs on mute", ["mute", "a.mp3", "-o", "k.wav", "--mode", "vocal", "-j", "2"],
         "--jobs does not apply to mute"),
    ]

    def test_usage_errors_exit_2(self):
        for name, args, message in self.CASES:
            with self.subTest(name):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertIn("usage: stemforge", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            r = run(flag)
            self.assertEqual(r.returncode, 0)
            for word in ("probe", "separate", "mute", "--jobs", "karaoke", "STEMFORGE_MODELS"):
                self.assertIn(word, r.stdout)
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^stemforge \d+\.\d+\.\d+\n$")


class Probe(Case):
    def test_readable_line(self):
        mono = make_media(os.path.join(self.dir, "in", "mono48k.mp3"), seconds=3.0, rate=48000, channels=1,
                          extra=("-b:a", "64k"))
        r = run("probe", mono, self.mp4)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        # A constant 64 kb/s stream; the container's figure also counts its header.
        self.assertRegex(lines[0], re.escape(mono) + r": 0:03, 48000 Hz, mono, mp3, 6[45] kb/s$")
        self.assertRegex(lines[1], re.escape(self.mp4) + r": 0:02, 44100 Hz, stereo, aac, \d+ kb/s$")

    def test_json_as_the_library_gives_it(self):
        r = run("probe", "--json", self.mp3)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(list(report), ["duration_s", "sample_rate", "channels", "codec", "bitrate"])
        self.assertAlmostEqual(report["duration_s"], 2.0, delta=0.1)

    def test_missing_file_reported_and_the_rest_probed(self):
        missing = os.path.join(self.dir, "missing.wav")
        r = run("probe", missing, self.mp3)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f"stemforge: {missing}: "), r.stderr)
        self.assertIn(self.mp3 + ": 0:02", r.stdout)


class Separate(Case):
    def test_all_stems_by_default(self):
        out = self.out("all")
        r = run("separate", self.mp3, "-o", os.path.join(out, "deeper"), "--models", self.models)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertStems(os.path.join(out, "deeper"), "a", ALL_STEMS)
        self.assertNotIn("\r", r.stderr)  # no status line on a non-terminal
        self.assertNotIn("elapsed", r.stderr)
        self.assertRegex(r.stdout, r"^.*a\.mp3: 5 stems in \d+\.\d s \(0:02 of audio\)\n")
        for stem in ALL_STEMS:
            self.assertIn(f"  {stem:<13} {os.path.join(out, 'deeper', 'a_' + stem + '.wav')}\n", r.stdout)

    def test_stem_lists(self):
        # --stems value, files expected
        cases = [
            ("vocals", ["vocals"]),
            ("drums,bass", ["bass", "drums"]),
            ("instrumental", ["other", "bass", "drums", "instrumental"]),
            ("vocals,,vocals", ["vocals"]),
        ]
        for value, stems in cases:
            with self.subTest(value):
                out = self.out("list")
                r = run("separate", "--stems=" + value, self.mp4, "-o", out, "--models", self.models)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertStems(out, "b", stems)

    def test_json_reports(self):
        out = self.out("json")
        r = run("separate", self.mp3, "-o", out, "--json", "--stems", "vocals", "--models", self.models)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(list(report), ["vocals", "duration_s", "chunks", "elapsed_s"])
        self.assertTrue(os.path.isfile(report["vocals"]))

    def test_models_from_the_environment(self):
        out = self.out("env")
        r = run("separate", self.mp3, "-o", out, "--stems", "vocals", env={"STEMFORGE_MODELS": self.models})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertStems(out, "a", ["vocals"])

    def test_models_that_do_not_load(self):
        empty = self.out("no-models")
        os.makedirs(empty)
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                out = self.out("unloaded")
                r = run("separate", self.mp3, self.mp4, "-o", out, "--models", empty, "-j", jobs)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(f"stemforge: cannot load the models from {empty}: "), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)  # said once, not per file
                self.assertFalse(os.path.exists(out))


class Batch(Case):
    def test_bad_file_does_not_stop_the_batch(self):
        missing = os.path.join(self.dir, "missing.wav")
        for jobs in ("1", "2", "8"):
            with self.subTest(jobs=jobs):
                out = self.out("batch")
                r = run("separate", self.mp3, missing, self.mp4, "-o", out, "--models", self.models, "--jobs", jobs)
                self.assertEqual(r.returncode, 1)
                self.assertStems(out, "a", ALL_STEMS)
                self.assertStems(out, "b", ALL_STEMS)
                self.assertIn(f"stemforge: {missing}: ", r.stderr)
                self.assertIn("stemforge: 1 of 3 files failed", r.stderr)
                self.assertIn(f"{self.mp3}: 5 stems", r.stdout)
                self.assertIn(f"{self.mp4}: 5 stems", r.stdout)

    def test_all_good_exits_0(self):
        files = [make_media(os.path.join(self.dir, "in", f"s{i}.wav"), seconds=2.0) for i in range(4)]
        out = self.out("good")
        r = run("separate", *files, "-o", out, "--models", self.models, "-j3", "--stems", "vocals", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        reports = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(sorted(os.path.basename(rep["vocals"]) for rep in reports),
                         [f"s{i}_vocals.wav" for i in range(4)])

    def test_same_name_is_not_overwritten(self):
        other = make_media(os.path.join(self.dir, "in", "more", "a.flac"))
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                out = self.out("clash")
                r = run("separate", self.mp3, other, "-o", out, "--models", self.models, "-j", jobs)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"stemforge: {other}: its stems would overwrite those of {self.mp3}", r.stderr)
                self.assertIn(f"{self.mp3}: 5 stems", r.stdout)
                self.assertNotIn(other, r.stdout)

    def test_model_that_fails_on_every_file(self):
        failing = make_models(os.path.join(self.dir, "failing-models"), "identity", "drums=failing")
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                out = self.out("failing")
                r = run("separate", self.mp3, self.mp4, "-o", out, "--models", failing, "-j", jobs)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"stemforge: {self.mp3}: ", r.stderr)
                self.assertIn(f"stemforge: {self.mp4}: ", r.stderr)
                self.assertIn("2 of 2 files failed", r.stderr)
                self.assertEqual(r.stdout, "")


class Mute(Case):
    def test_karaoke_leaves_one_wav(self):
        for mode in ("karaoke", "vocal"):
            with self.subTest(mode):
                out = self.out("karaoke")
                target = os.path.join(out, "karaoke.wav")
                r = run("mute", self.mp3, "-o", target, "--mode", mode, "--models", self.models)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(out), ["karaoke.wav"])
                wav_frames(target)
                self.assertRegex(r.stdout, "^" + re.escape(f"{self.mp3}: wrote {target} without the vocals in "))

    def test_acapella(self):
        for mode in ("acapella", "instrumental"):
            with self.subTest(mode):
                out = self.out("acapella")
                target = os.path.join(out, "voice.wav")
                r = run("mute", self.mp4, "-o", target, "--mode", mode, "--models", self.models, "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(out), ["voice.wav"])
                report = json.loads(r.stdout)
                self.assertEqual((report["path"], report["mode"]), (target, "instrumental"))

    def test_keep_stems(self):
        out = self.out("kept")
        target = os.path.join(out, "k.wav")
        r = run("mute", self.mp3, "-o", target, "--mode", "karaoke", "--keep-stems", "--models", self.models,
                "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["k.wav", "k_bass.wav", "k_drums.wav", "k_other.wav"])
        report = json.loads(r.stdout)
        self.assertEqual(list(report), ["other", "bass", "drums", "duration_s", "chunks", "elapsed_s", "path", "mode"])

    def test_json_names_no_removed_file(self):
        out = self.out("json")
        r = run("mute", self.mp3, "-o", os.path.join(out, "k.wav"), "--mode", "vocal", "--models", self.models,
                "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(list(json.loads(r.stdout)), ["duration_s", "chunks", "elapsed_s", "path", "mode"])

    def test_missing_input(self):
        missing = os.path.join(self.dir, "missing.mp3")
        r = run("mute", missing, "-o", os.path.join(self.dir, "x.wav"), "--mode", "vocal", "--models", self.models)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f"stemforge: {missing}: "), r.stderr)


class Terminal(Case):
    def run_on_terminal(self, *args, columns=200):
        """Runs the tool with stderr on a pseudo-terminal of the given width; returns (exit,
        stdout, terminal text)."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        env = dict(os.environ)
        env.pop("STEMFORGE_MODELS", None)
        p = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=slave, env=env)
        os.close(slave)
        seen = b""
        while True:
            ready, _, _ = select.select([master], [], [], 300)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the slave side closed
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        stdout = p.stdout.read().decode()
        p.stdout.close()
        return p.wait(), stdout, seen.decode(errors="replace")

    def test_status_line_names_file_and_duration(self):
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                out = self.out("tty")
                code, stdout, tty = self.run_on_terminal("separate", self.mp3, self.mp4, "-o", out,
                                                         "--models", self.models, "-j", jobs)
                self.assertEqual(code, 0, tty)
                self.assertRegex(tty, r"\[\d/2 done\] [^\r]*a\.mp3 \(0:02 of audio\) \d+:\d\d elapsed")
                self.assertRegex(tty, r"b\.mp4 \(0:02 of audio\) \d+:\d\d elapsed")
                self.assertNotIn("%", tty)  # no made-up progress figure
                last = tty.rindex("elapsed")  # the line is gone at the end
                self.assertIn("\r\x1b[K", tty[last:], repr(tty[last - 60:]))
                self.assertIn("a.mp3: 5 stems", stdout)

    def test_status_line_fits_the_terminal(self):
        out = self.out("narrow")
        code, _, tty = self.run_on_terminal("separate", self.mp3, self.mp4, "-o", out, "--models", self.models,
                                            "-j", "2", columns=40)
        self.assertEqual(code, 0, tty)
        drawn = [part for part in tty.split("\r\x1b[K") if "done]" in part and "\n" not in part]
        self.assertTrue(drawn, repr(tty))
        for line in drawn:
            self.assertLessEqual(len(line), 39, line)

    def test_mute_status_line(self):
        out = self.out("tty-mute")
        code, _, tty = self.run_on_terminal("mute", self.mp3, "-o", os.path.join(out, "k.wav"), "--mode",
                                            "karaoke", "--models", self.models)
        self.assertEqual(code, 0, tty)
        self.assertRegex(tty, r"^\r\x1b\[Ka\.mp3 \(0:02 of audio\) 0:\d\d elapsed")


if __name__ == "__main__":
    unittest.main()
