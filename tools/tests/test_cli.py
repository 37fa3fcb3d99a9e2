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
import signal
import shutil
import struct
import subprocess
import sys
import termios
import unittest
import time
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the source tree
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
from stemforge import shared  # noqa: E402  (the stem list of the binding, which the tool must match)

TOOL = os.environ.get("STEMFORGE_TOOL", "stemforge")
FFMPEG = os.environ.get("STEMFORGE_FFMPEG", "ffmpeg")
FFPROBE = os.path.join(os.path.dirname(FFMPEG), "ffprobe") if os.sep in FFMPEG else "ffprobe"
MAKE_MODELS = os.environ.get("STEMFORGE_FIXTURE_MODELS_SCRIPT", "")
OUT = os.environ.get("STEMFORGE_TEST_OUT", "test-output")
ALL_STEMS = list(shared.STEMS)  # the library's order


def tool_env(env=None):
    """The environment of a run: no models or threads from outside, and a speed cache of the
    test's own, so that estimates start from nothing."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("STEMFORGE_MODELS", "STEMFORGE_THREADS")}
    full_env["XDG_CACHE_HOME"] = os.path.abspath(os.path.join(OUT, "cache"))
    full_env.update(env or {})
    return full_env


def run(*args, env=None):
    # Names may hold any bytes: what the tool prints of them decodes as the arguments encode.
    return subprocess.run([TOOL, *args], capture_output=True, text=True, errors="surrogateescape", env=tool_env(env),
                          timeout=300)


def read_back(path):
    """(codec, sample format, rate, channels, title tag, interleaved 16-bit samples) of a
    file as FFmpeg reads it back."""
    probe = json.loads(subprocess.run([FFPROBE, "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                                      check=True, capture_output=True).stdout)
    stream = probe["streams"][0]
    tags = {k.lower(): v for k, v in {**probe["format"].get("tags", {}), **stream.get("tags", {})}.items()}
    raw = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-f", "s16le", "-"], check=True,
                         capture_output=True).stdout
    return (stream["codec_name"], stream["sample_fmt"], int(stream["sample_rate"]), stream["channels"],
            tags.get("title"), np.frombuffer(raw, dtype="<i2").reshape(-1, 2).astype(np.int64))


def wav_samples(path):
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, 44100, 2), path
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(np.int64)


def decoded_like_library(path):
    """The input at 44.1 kHz stereo through FFmpeg's default resampler, in 16-bit steps as the
    library converts (x 32767, rounded)."""
    raw = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-ar", "44100", "-ac", "2", "-f", "f32le", "-"],
                         check=True, capture_output=True).stdout
    x = np.frombuffer(raw, dtype="<f4").reshape(-1, 2)
    return np.rint(np.clip(x, -1, 1) * 32767).astype(np.int64)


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
        ("usage-1.19 unknown format", ["separate", "a.mp3", "-o", "x", "--format", "aiff"],
         "unknown format 'aiff' (choose wav, flac, mp3 or ogg)"),
        ("usage-1.20 mute to an extension not written", ["mute", "a.mp3", "-o", "k.aiff", "--mode", "vocal"],
         "cannot write .aiff files (choose .wav, .flac, .mp3 or .ogg)"),
        ("usage-1.21 extension against format", ["mute", "a.mp3", "-o", "k.mp3", "--mode", "vocal", "--format", "flac"],
         "-o k.mp3 is not a flac file"),
        ("usage-1.22 bitrate of a lossless format", ["separate", "a.mp3", "-o", "x", "--format", "flac", "--bitrate", "128"],
         "--bitrate applies to mp3 and ogg, not flac"),
        ("usage-1.23 bitrate out of range", ["separate", "a.mp3", "-o", "x", "--format", "mp3", "--bitrate", "8k"],
         "--bitrate wants a number from 32 to 320, not '8'"),
        ("usage-1.24 two stems and a stem list", ["separate", "a.mp3", "-o", "x", "--two-stems", "--stems", "drums"],
         "--two-stems chooses the stems itself; leave out --stems"),
        ("usage-1.25 two stems on mute", ["mute", "a.mp3", "-o", "k.wav", "--mode", "vocal", "--two-stems"],
         "--two-stems does not apply to mute"),
        ("usage-1.26 pattern without stem", ["separate", "a.mp3", "-o", "x", "--name", "{track}.{ext}"],
         "--name must hold {stem}, or the stems of a file would share one name"),
        ("usage-1.27 unknown pattern field", ["separate", "a.mp3", "-o", "x", "--name", "{artist}_{stem}.{ext}"],
         "unknown field {artist} in --name (use {track}, {folder}, {stem}, {ext})"),
        ("usage-1.28 absolute pattern", ["separate", "a.mp3", "-o", "x", "--name", "/tmp/{stem}.{ext}"],
         "--name is a path inside -o DIR, not '/tmp/{stem}.{ext}'"),
        ("usage-1.29 threads zero", ["separate", "a.mp3", "-o", "x", "--threads", "0"],
         "--threads wants a number from 1 to 1024, not '0'"),
        ("usage-1.31 separate into a file", ["separate", "a.mp3", "-o", "/etc/hostname"],
         "separate -o names the output directory, and /etc/hostname is a file"),
        ("usage-1.32 pattern with another extension", ["separate", "a.mp3", "-o", "x", "--name", "{track}_{stem}.mp3"],
         "--name ends in .mp3, and the format is wav; end it in .{ext} or give --format mp3"),
        ("usage-1.33 pattern above the output", ["separate", "a.mp3", "-o", "x", "--name", "../escape_{stem}.{ext}"],
         "--name must stay inside -o DIR: '../escape_{stem}.{ext}' has a part '..'"),
        ("usage-1.34 pattern with an empty part", ["separate", "a.mp3", "-o", "x", "--name", "{track}//{stem}.{ext}"],
         "--name must stay inside -o DIR: '{track}//{stem}.{ext}' has a part ''"),
        ("usage-1.35 pattern with a dot part", ["separate", "a.mp3", "-o", "x", "--name", "./{stem}.{ext}"],
         "--name must stay inside -o DIR: './{stem}.{ext}' has a part '.'"),
        ("usage-1.36 include-stems on mute", ["mute", "a.mp3", "-o", "k.wav", "--mode", "vocal", "--include-stems"],
         "--include-stems does not apply to mute"),
        ("usage-1.37 unknown clip mode", ["separate", "a.mp3", "-o", "x", "--clip-mode", "soft"],
         "unknown clip mode 'soft' (choose rescale or clamp)"),
        ("usage-1.30 name on mute", ["mute", "a.mp3", "-o", "k.wav", "--mode", "vocal", "--name", "{stem}"],
         "--name does not apply to mute"),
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
            for word in ("probe", "separate", "mute", "--jobs", "karaoke", "STEMFORGE_MODELS", "--format",
                         "--two-stems", "--name", "--threads", "--quiet", "--verbose", "--from-list", "--skip-existing",
                         "--manifest"):
                self.assertIn(word, r.stdout)
            # The stems in the library's order, and what a stem list of two costs.
            self.assertIn("vocals, other, bass,\n                       drums, instrumental", r.stdout)
            self.assertIn("stems out of " + ", ".join(shared.STEMS) + ";", " ".join(r.stdout.split()))
            self.assertIn("so vocals,instrumental runs all four", r.stdout)
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^stemforge \d+\.\d+\.\d+\nmodels: .*\n$")

    def test_version_names_the_model_set(self):
        # The line after the library's version: the set's name from VERSION beside the
        # models the run would load, or that there is none.
        base = os.path.abspath(os.path.join(OUT, "usage-version"))
        shutil.rmtree(base, ignore_errors=True)
        named = make_models(os.path.join(base, "named"))
        shared.write_models_version(named, "test set 2")
        unnamed = make_models(os.path.join(base, "unnamed"))
        empty = os.path.join(base, "empty")
        os.makedirs(empty)
        source_models = os.path.join(ROOT, "models")
        committed = shared.read_models_version(source_models)["name"]
        cases = [
            ("usage-2.1 the committed models by default", ["--version"], {}, f"models: {committed} ({source_models})"),
            ("usage-2.2 --models after", ["--version", "--models", named], {}, f"models: test set 2 ({named})"),
            ("usage-2.3 --models= before", [f"--models={named}", "--version"], {}, f"models: test set 2 ({named})"),
            ("usage-2.4 $STEMFORGE_MODELS", ["--version"], {"STEMFORGE_MODELS": named}, f"models: test set 2 ({named})"),
            ("usage-2.5 no VERSION", ["--version", "--models", unnamed], {},
             f"models: {unnamed} (no VERSION file: the set is not named)"),
            ("usage-2.6 no models", ["--version", "--models", empty], {},
             f"models: none in {empty} (umxl_<stem>.onnx for each stem)"),
            ("usage-2.7 the rest of the line is not read", ["--version", "--models", named, "--bogus"], {},
             f"models: test set 2 ({named})"),
        ]
        for name, args, env, line in cases:
            with self.subTest(name):
                r = run(*args, env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(r.stdout.splitlines()[1:], [line])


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
        self.assertEqual(list(report), ["input", "duration_s", "sample_rate", "channels", "codec", "bitrate"])
        self.assertEqual(report["input"], self.mp3)
        self.assertAlmostEqual(report["duration_s"], 2.0, delta=0.1)

    def test_json_lines_match_their_inputs(self):
        missing = os.path.join(self.dir, "missing.wav")
        r = run("probe", "--json", self.mp3, missing, self.mp4)
        self.assertEqual(r.returncode, 1)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([line["input"] for line in lines], [self.mp3, missing, self.mp4])
        self.assertEqual(lines[1], {"input": missing, "error": "cannot open " + missing})
        self.assertIn("codec", lines[2])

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
        self.assertNotIn("\r", r.stderr)  # no status line on a non-terminal: a line per finished file
        self.assertRegex(r.stderr, r"^stemforge: done 1 of 1: a\.mp3 \(0:02 of audio in \d+\.\d s\)\n$")
        self.assertRegex(r.stdout, r"^.*a\.mp3: 5 stems in \d+\.\d s \(0:02 of audio\)\n")
        for stem in ALL_STEMS:
            self.assertIn(f"  {stem:<13} {os.path.join(out, 'deeper', 'a_' + stem + '.wav')}\n", r.stdout)

    def test_quiet_off_a_terminal(self):
        # arguments, stdout expected (None: one JSON line)
        for extra, stdout in ((["-q"], ""), (["--quiet", "--json"], None)):
            with self.subTest(extra=extra):
                r = run("separate", self.mp3, "-o", self.out("quiet"), "--stems", "vocals", "--models", self.models,
                        *extra)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                if stdout is None:
                    self.assertEqual(json.loads(r.stdout)["input"], self.mp3)
                else:
                    self.assertEqual(r.stdout, stdout)

    def test_stem_lists(self):
        # --stems value, files expected
        cases = [
            ("vocals", ["vocals"]),
            ("drums,bass", ["bass", "drums"]),
            ("instrumental", ["instrumental"]),
            ("other,bass,drums", ["other", "bass", "drums", "instrumental"]),
            ("vocals,instrumental", ["vocals", "instrumental"]),
            ("vocals,,vocals", ["vocals"]),
        ]
        for value, stems in cases:
            with self.subTest(value):
                out = self.out("list")
                r = run("separate", "--stems=" + value, self.mp4, "-o", out, "--models", self.models)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertStems(out, "b", stems)

    def test_summary_gives_the_decoded_duration(self):
        # A cut-off MP3 whose header still claims 30 s: every figure gives what was decoded.
        whole = make_media(os.path.join(self.dir, "in", "long.mp3"), seconds=30.0)
        cut = os.path.join(self.dir, "in", "cut.mp3")
        with open(whole, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:len(data) * 2 // 5])
        claimed = json.loads(run("probe", "--json", cut).stdout)["duration_s"]
        self.assertGreater(claimed, 25)
        for command in (["separate", cut, "-o", self.out("cut"), "--stems", "vocals"],
                        ["mute", cut, "-o", os.path.join(self.out("cut-mute"), "k.wav"), "--mode", "acapella"]):
            with self.subTest(command[0]):
                r = run(*command, "--models", self.models)
                self.assertEqual(r.returncode, 0, r.stderr)
                m = re.search(r"\((\d+):(\d\d) of audio in", r.stderr)
                self.assertIsNotNone(m, r.stderr)
                shown = int(m.group(1)) * 60 + int(m.group(2))
                self.assertTrue(10 <= shown <= 14, r.stderr)
                self.assertIn(f"(0:{shown:02d} of audio)", r.stdout)

    def test_a_full_disk_names_the_file_and_the_reason(self):
        # Files that cannot grow past 200 kB, as on a full disk (SIGXFSZ ignored: EFBIG).
        import resource

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (200000, 200000))

        for fmt in ("wav", "mp3"):
            with self.subTest(fmt):
                out = self.out("full-" + fmt)
                r = subprocess.run([TOOL, "separate", self.mp3, "-o", out, "--models", self.models, "--format", fmt],
                                   capture_output=True, text=True, env=tool_env(), timeout=300, preexec_fn=small_files)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, r"wav write failed for \S+/a_\w+\.wav: File too large\n")
                self.assertEqual(os.listdir(out), [])

    def test_json_reports(self):
        out = self.out("json")
        r = run("separate", self.mp3, "-o", out, "--json", "--stems", "vocals", "--models", self.models)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(list(report), ["input", "vocals", "duration_s", "chunks", "elapsed_s"])
        self.assertEqual(report["input"], self.mp3)
        self.assertTrue(os.path.isfile(report["vocals"]))

    def test_ffmpeg_warnings_only_when_verbose(self):
        # A raw AAC stream makes FFmpeg warn that it estimates the duration from the bit rate.
        aac = make_media(os.path.join(self.dir, "in", "c.aac"), extra=("-c:a", "aac"))
        warning = "Estimating duration from bitrate, this may be inaccurate"
        # extra arguments, warning shown
        for extra, shown in (([], False), (["--verbose"], True), (["-v"], True)):
            with self.subTest(extra=extra):
                r = run("separate", aac, "-o", self.out("aac"), "--stems", "vocals", "--models", self.models, *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(warning in r.stderr, shown, r.stderr)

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
        self.assertEqual([(rep["input"], os.path.basename(rep["vocals"])) for rep in reports],
                         [(files[i], f"s{i}_vocals.wav") for i in range(4)])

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
        self.assertEqual(list(report),
                         ["input", "other", "bass", "drums", "duration_s", "chunks", "elapsed_s", "path", "mode"])
        self.assertEqual(report["other"], os.path.join(out, "k_other.wav"))

    def test_json_names_no_removed_file(self):
        out = self.out("json")
        r = run("mute", self.mp3, "-o", os.path.join(out, "k.wav"), "--mode", "vocal", "--models", self.models,
                "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(list(json.loads(r.stdout)), ["input", "duration_s", "chunks", "elapsed_s", "path", "mode"])

    def test_missing_input(self):
        missing = os.path.join(self.dir, "missing.mp3")
        r = run("mute", missing, "-o", os.path.join(self.dir, "x.wav"), "--mode", "vocal", "--models", self.models)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f"stemforge: {missing}: "), r.stderr)


def run_on_terminal(*args, columns=200, interrupt_when=None, env=None):
    """Runs the tool with stdin and stderr on a pseudo-terminal of the given width, which is
    its controlling terminal; types Ctrl-C once interrupt_when(stdout, terminal) holds.
    Returns (exit status, stdout, terminal text)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen([TOOL, *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=tool_env(env),
                         preexec_fn=own_terminal)
    os.close(slave)
    seen, out, typed = b"", b"", False
    streams = [master, p.stdout.fileno()]
    deadline = time.monotonic() + 300
    while streams and time.monotonic() < deadline:
        ready, _, _ = select.select(streams, [], [], 1)
        for fd in ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the terminal's other side closed
                chunk = b""
            if not chunk:
                streams.remove(fd)
            elif fd == master:
                seen += chunk
            else:
                out += chunk
        if interrupt_when and not typed and interrupt_when(out.decode(errors="replace"), seen.decode(errors="replace")):
            os.write(master, b"\x03")
            typed = True
    os.close(master)
    p.stdout.close()
    return p.wait(timeout=60), out.decode(), seen.decode(errors="replace")


STATUS = r"(estimating|\d+%, \d+:\d\d left)"


class Terminal(Case):
    def test_status_line_per_running_file(self):
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                shutil.rmtree(os.path.join(OUT, "cache"), ignore_errors=True)
                out = self.out("tty")
                code, stdout, tty = run_on_terminal("separate", self.mp3, self.mp4, "-o", out,
                                                    "--models", self.models, "-j", jobs)
                self.assertEqual(code, 0, tty)
                self.assertRegex(tty, r"\r\x1b\[K\[1/2\] a\.mp3  0:02 of audio  " + STATUS)
                self.assertRegex(tty, r"\r\x1b\[K\[2/2\] b\.mp4  0:02 of audio  " + STATUS)
                # With nothing measured yet the first file cannot be estimated; one after
                # another, the second is estimated from the first.
                self.assertIn("[1/2] a.mp3  0:02 of audio  estimating", tty)
                if jobs == "1":
                    self.assertRegex(tty, r"\[2/2\] b\.mp4  0:02 of audio  \d+%, \d+:\d\d left")
                last = tty.rindex("of audio")  # the lines are gone at the end
                self.assertIn("\r\x1b[K", tty[last:], repr(tty[last - 60:]))
                self.assertIn("a.mp3: 5 stems", stdout)

    def test_speed_of_earlier_runs(self):
        env = {"XDG_CACHE_HOME": self.out("speed-cache")}
        for round in ("first", "second"):
            with self.subTest(round):
                code, _, tty = run_on_terminal("separate", self.mp3, "-o", self.out("speed"), "--models",
                                               self.models, env=env)
                self.assertEqual(code, 0, tty)
                if round == "first":
                    self.assertIn("a.mp3  0:02 of audio  estimating", tty)
                else:
                    self.assertRegex(tty, r"a\.mp3  0:02 of audio  \d+%, \d+:\d\d left")

    def test_status_lines_fit_the_terminal(self):
        out = self.out("narrow")
        code, _, tty = run_on_terminal("separate", self.mp3, self.mp4, "-o", out, "--models", self.models,
                                       "-j", "2", columns=30)
        self.assertEqual(code, 0, tty)
        drawn = [part for part in re.split(r"\r\x1b\[K|\x1b\[A|\r?\n", tty) if part.startswith("[")]
        self.assertTrue(drawn, repr(tty))
        for line in drawn:
            self.assertLessEqual(len(line), 29, line)

    def test_share_done_from_the_work_done(self):
        # With no speed measured before, the share comes from the outputs' growth, and the
        # time left from the time it took; at 40 columns the name gives way, measured in
        # columns (each of these characters takes two), and the share and time left stay.
        name = "\u9577\u3044\u540d\u524d\u306e\u66f2" * 3 + ".mp3"
        song = make_media(os.path.join(self.dir, "in", name), seconds=480.0, extra=("-b:a", "64k"))
        for columns in (200, 40):
            with self.subTest(columns=columns):
                shutil.rmtree(os.path.join(OUT, "cache"), ignore_errors=True)
                code, _, tty = run_on_terminal("separate", song, "-o", self.out("share"), "--models", self.models,
                                               "--threads", "1", columns=columns)
                self.assertEqual(code, 0, tty)
                drawn = [part for part in re.split(r"\r\x1b\[K|\x1b\[A|\r?\n", tty) if "\u9577" in part]
                shares = [int(m.group(1)) for m in (re.search(r"  (\d+)%, \d+:\d\d left$", d) for d in drawn) if m]
                self.assertTrue(shares, repr(drawn))
                self.assertEqual(shares, sorted(shares))
                for line in drawn:
                    width = sum(2 if "\u3000" <= ch <= "\u9fff" else 1 for ch in line)
                    self.assertLessEqual(width, columns - 1, line)
                    self.assertRegex(line, r"(  \d+%, \d+:\d\d left|  estimating)$")

    def test_quiet(self):
        out = self.out("quiet")
        code, stdout, tty = run_on_terminal("separate", self.mp3, "-o", out, "--models", self.models, "-q")
        self.assertEqual((code, stdout), (0, ""), tty)
        self.assertNotIn("of audio", tty)

    def test_mute_status_line(self):
        shutil.rmtree(os.path.join(OUT, "cache"), ignore_errors=True)
        out = self.out("tty-mute")
        code, _, tty = run_on_terminal("mute", self.mp3, "-o", os.path.join(out, "k.wav"), "--mode",
                                       "karaoke", "--models", self.models)
        self.assertEqual(code, 0, tty)
        self.assertRegex(tty, r"^\r\x1b\[Ka\.mp3  0:02 of audio  estimating")


class Interrupt(Case):
    """Ctrl-C on the terminal: the unfinished file leaves nothing, finished ones stay."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.long = [make_media(os.path.join(cls.dir, "in", f"long{i}.wav"), seconds=120.0) for i in range(2)]

    def test_ctrl_c(self):
        short, long0, long1 = self.mp3, *self.long
        # name, arguments after the input(s), inputs, inputs still running when Ctrl-C is
        # typed, the message, files left in the output folder
        stems = lambda base: [f"{base}_{s}.wav" for s in ALL_STEMS]  # noqa: E731
        cases = [
            ("one file", ["-j", "1"], [long0], ["long0.wav"], "interrupted: 0 of 1 files done", []),
            ("after the first of two", ["-j", "1"], [short, long0], ["long0.wav"], "interrupted: 1 of 2 files done",
             stems("a")),
            ("two workers", ["-j", "2"], [short, long0, long1], ["long0.wav", "long1.wav"],
             "interrupted: 1 of 3 files done", stems("a")),
            ("two stems as flac", ["--two-stems", "--format", "flac"], [long0], ["long0.wav"],
             "interrupted: 0 of 1 files done", []),
        ]
        for name, extra, inputs, busy, message, left in cases:
            with self.subTest(name):
                out = self.out("ctrl-c")
                code, stdout, tty = run_on_terminal(
                    "separate", *inputs, "-o", out, "--models", self.models, *extra,
                    interrupt_when=lambda so, t: (short not in inputs or "a.mp3: 5 stems" in so)
                    and all(b + "  2:00 of audio" in t for b in busy))
                self.assertEqual(code, 130, tty)
                self.assertTrue(tty.endswith("\r\x1b[Kstemforge: " + message + "\r\n"), repr(tty[-200:]))
                self.assertEqual(sorted(os.listdir(out)) if os.path.isdir(out) else [], sorted(left))

    def test_ctrl_c_in_a_mute(self):
        out = self.out("ctrl-c-mute")
        code, _, tty = run_on_terminal("mute", self.long[0], "-o", os.path.join(out, "k.mp3"), "--mode", "karaoke",
                                       "--models", self.models, "--keep-stems",
                                       interrupt_when=lambda so, t: "long0.wav  2:00 of audio" in t)
        self.assertEqual(code, 130, tty)
        self.assertTrue(tty.endswith("\r\x1b[Kstemforge: interrupted: 0 of 1 files done\r\n"), repr(tty[-200:]))
        self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])

    def test_sigterm_off_a_terminal(self):
        out = self.out("sigterm")
        p = subprocess.Popen([TOOL, "separate", self.long[0], "-o", out, "--models", self.models],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tool_env())
        while not os.path.isdir(out) or not os.listdir(out):  # the private folder is there
            time.sleep(0.05)
        p.terminate()
        stdout, stderr = p.communicate(timeout=60)
        self.assertEqual((p.returncode, stdout, stderr), (130, "", "stemforge: interrupted: 0 of 1 files done\n"))
        self.assertEqual(os.listdir(out), [])


class WorkerDeath(Case):
    def test_a_killed_worker_leaves_nothing(self):
        long = [make_media(os.path.join(self.dir, "in", f"long{i}.wav"), seconds=60.0) for i in range(2)]
        out = self.out("killed")
        # Two inputs for two workers: none is started after the death to tidy up in its place.
        p = subprocess.Popen([TOOL, "separate", *long, "-o", out, "--models", self.models, "-j", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tool_env())
        # Both workers have their folders; the first one's goes with it.
        while not os.path.isdir(out) or len([f for f in os.listdir(out) if f.startswith(".stemforge-")]) < 2:
            time.sleep(0.05)
        with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
            workers = sorted(int(pid) for pid in f.read().split())
        os.kill(workers[0], signal.SIGKILL)
        stdout, stderr = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 1, stderr)
        self.assertRegex(stderr, r"stemforge: .*long\d\.wav: worker died: Killed\n")
        self.assertIn("stemforge: 1 of 2 files failed\n", stderr)
        # The other file, whole; of the killed one, nothing.
        done = [os.path.basename(path) for path in long if f"{path}: 5 stems" in stdout]
        self.assertEqual(len(done), 1, stdout)
        base = os.path.splitext(done[0])[0]
        self.assertEqual(sorted(os.listdir(out)), sorted(f"{base}_{s}.wav" for s in ALL_STEMS))


class Formats(Case):
    def test_each_format_read_back(self):
        # --format, codec read back, sample format read back
        cases = [("wav", "pcm_s16le", "s16"), ("flac", "flac", "s16"), ("mp3", "mp3", "fltp"),
                 ("ogg", "vorbis", "fltp")]
        reference = self.out("reference")
        self.assertEqual(run("separate", self.mp3, "-o", reference, "--models", self.models, "--stems",
                             "vocals").returncode, 0)
        wav = wav_samples(os.path.join(reference, "a_vocals.wav"))
        for fmt, codec, sample_fmt in cases:
            with self.subTest(fmt):
                out = self.out("fmt-" + fmt)
                r = run("separate", self.mp3, "-o", out, "--models", self.models, "--format", fmt, "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                report = json.loads(r.stdout)
                self.assertEqual([report[s] for s in ALL_STEMS], [os.path.join(out, f"a_{s}.{fmt}") for s in ALL_STEMS])
                self.assertEqual(sorted(os.listdir(out)), sorted(f"a_{s}.{fmt}" for s in ALL_STEMS))
                got = read_back(report["vocals"])
                # WAV files are the library's own, untagged; the others are tagged with the stem.
                self.assertEqual(got[:5], (codec, sample_fmt, 44100, 2, None if fmt == "wav" else "a (vocals)"))
                self.assertAlmostEqual(len(got[5]), len(wav), delta=2048)
                if fmt in ("wav", "flac"):  # lossless: the very samples of the library's WAV file
                    np.testing.assert_array_equal(got[5], wav)

    def test_tmp_holds_the_library_s_wav_files(self):
        # An output folder with room for the MP3 files but not for the WAV files they are
        # made from: --tmp gives those another place.
        small = self.out("small-disk")
        os.makedirs(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "tmpfs", small],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            tmp = self.out("tmp")
            r = run("separate", self.mp3, "-o", small, "--models", self.models, "--format", "mp3")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("No space left on device", r.stderr)
            self.assertEqual(os.listdir(small), [])
            r = run("separate", self.mp3, "-o", small, "--models", self.models, "--format", "mp3", "--tmp", tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(os.listdir(small)), sorted(f"a_{s}.mp3" for s in ALL_STEMS))
            self.assertEqual(os.listdir(tmp), [])
        finally:
            subprocess.run(["umount", small], check=True)
        # WAV files are copied out of --tmp, sample for sample; a mute stages there too.
        for name, args, files in (("separate", ["separate", self.mp3, "--stems", "vocals"], ["a_vocals.wav"]),
                                  ("mute", ["mute", self.mp3, "--mode", "karaoke"], ["k.flac"])):
            with self.subTest(name):
                out, tmp = self.out("tmp-" + name), self.out("tmp")
                target = out if name == "separate" else os.path.join(out, "k.flac")
                r = run(*args, "-o", target, "--models", self.models, "--tmp", tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(out), files)
                self.assertEqual(os.listdir(tmp), [])
        plain = self.out("plain-wav")
        self.assertEqual(run("separate", self.mp3, "-o", plain, "--stems", "vocals", "--models", self.models).returncode, 0)
        np.testing.assert_array_equal(wav_samples(os.path.join(plain, "a_vocals.wav")),
                                      wav_samples(os.path.join(self.dir, "tmp-separate", "a_vocals.wav")))

    def test_clip_mode_rescale(self):
        # Identity models give every stem the input again and the instrumental three times
        # it: a hot master clips there. rescale gives all outputs of a file one gain, so that
        # none clips and they still add up, and reports it.
        hot = os.path.join(self.dir, "in", "hot.wav")  # peaks near 0.6: the mix of three near 1.8
        subprocess.run([FFMPEG, "-v", "error", "-y", "-filter_complex",
                        "sine=frequency=440:sample_rate=44100:duration=2[a];"
                        "anoisesrc=seed=7:amplitude=0.1:sample_rate=44100:duration=2[b];"
                        "[a][b]amix=inputs=2,volume=5", "-ac", "2", hot], check=True)
        peak_in = np.abs(wav_samples(hot)).max()
        for mode in ("clamp", "rescale"):
            with self.subTest(mode):
                out = self.out("clip-" + mode)
                r = run("separate", hot, "-o", out, "--models", self.models, "--clip-mode", mode, "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                report = json.loads(r.stdout)
                stems = {s: wav_samples(report[s]) for s in ALL_STEMS}
                at_full = sum(int((np.abs(x) >= 32767).sum()) for x in stems.values())
                if mode == "clamp":
                    self.assertNotIn("gain", report)
                    self.assertGreater(at_full, 1000)
                    continue
                self.assertAlmostEqual(report["gain"], 32767 / (3 * peak_in), delta=0.02)
                self.assertLessEqual(at_full, 4)
                # The library's 16-bit step, 6 dB down, in the outputs' steps: each output is
                # within half of one of the exact mix, so four of them within two.
                step = report["gain"] / 0.5
                mix = stems["other"] + stems["bass"] + stems["drums"]
                self.assertLessEqual(int(np.abs(mix - stems["instrumental"]).max()), 2 * step + 2)
                np.testing.assert_allclose(stems["vocals"], wav_samples(hot) * report["gain"], atol=step + 1)
        r = run("mute", hot, "-o", os.path.join(self.out("clip-mute"), "k.mp3"), "--mode", "karaoke",
                "--models", self.models, "--clip-mode", "rescale", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertAlmostEqual(json.loads(r.stdout)["gain"], 32767 / (3 * peak_in), delta=0.02)

    def test_mute_format_from_the_extension(self):
        for ext, codec in (("mp3", "mp3"), ("flac", "flac"), ("ogg", "vorbis")):
            with self.subTest(ext):
                out = self.out("mute-" + ext)
                target = os.path.join(out, "k." + ext)
                r = run("mute", self.mp3, "-o", target, "--mode", "karaoke", "--models", self.models, "--keep-stems")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.listdir(out)), sorted(f"k{s}.{ext}" for s in ("", "_bass", "_drums", "_other")))
                self.assertEqual(read_back(target)[:5], (codec, read_back(target)[1], 44100, 2, "a (instrumental)"))

    def test_bitrate(self):
        out = self.out("bitrate")
        r = run("separate", self.mp3, "-o", out, "--models", self.models, "--format", "mp3", "--bitrate", "96k",
                "--stems", "vocals")
        self.assertEqual(r.returncode, 0, r.stderr)
        probe = json.loads(subprocess.run([FFPROBE, "-v", "error", "-show_streams", "-of", "json",
                                           os.path.join(out, "a_vocals.mp3")], capture_output=True).stdout)
        self.assertEqual(probe["streams"][0]["bit_rate"], "96000")


class TwoStems(Case):
    def test_no_vocals_plus_vocals_is_the_input(self):
        gain = make_models(os.path.join(self.dir, "gain-models"), "gain:0.5")
        wav = make_media(os.path.join(self.dir, "in", "c.wav"))
        mp3_48k = make_media(os.path.join(self.dir, "in", "d.mp3"), rate=48000, channels=1)
        # name, input, its samples as the library decodes them
        cases = [("44.1 kHz WAV", wav, wav_samples(wav)),
                 ("48 kHz mono MP3", mp3_48k, decoded_like_library(mp3_48k))]
        for name, path, decoded in cases:
            with self.subTest(name):
                out = self.out("two")
                r = run("separate", path, "-o", out, "--models", gain, "--two-stems", "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                base = os.path.splitext(os.path.basename(path))[0]
                report = json.loads(r.stdout)
                self.assertEqual(list(report), ["input", "vocals", "no_vocals", "duration_s", "chunks", "elapsed_s"])
                self.assertEqual(sorted(os.listdir(out)), [f"{base}_no_vocals.wav", f"{base}_vocals.wav"])
                vocals, rest = wav_samples(report["vocals"]), wav_samples(report["no_vocals"])
                self.assertEqual(len(vocals), len(rest))
                # The library's decoder may end up to 16 frames before the resampler's tail.
                n = min(len(vocals), len(decoded))
                self.assertLessEqual(abs(len(vocals) - len(decoded)), 16)
                self.assertLessEqual(int(np.abs(vocals[:n] + rest[:n] - decoded[:n]).max()), 1)
                self.assertGreater(int(np.abs(vocals).max()), 1000)  # the vocals are not silence

    def test_text_report(self):
        out = self.out("two-text")
        r = run("separate", self.mp3, "-o", out, "--models", self.models, "--two-stems", "--format", "flac")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"  vocals        {out}/a_vocals.flac\n  no_vocals     {out}/a_no_vocals.flac\n", r.stdout)


class Names(Case):
    """Name patterns, folder inputs, and the runs refused before any work."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.songs = os.path.join(cls.dir, "songs")
        for rel in ("x/song.ogg", "y/song.ogg", "y/live/song.wav", ".hidden/song.wav"):
            make_media(os.path.join(cls.songs, rel), seconds=1.0)
        with open(os.path.join(cls.songs, "notes.txt"), "w") as f:
            f.write("not audio\n")

    def test_patterns_on_a_nested_folder(self):
        # --name, files expected under -o (sorted)
        cases = [
            ("{folder}/{track}_{stem}.{ext}", ["live/song_vocals.wav", "x/song_vocals.wav", "y/song_vocals.wav"]),
            ("{folder}-{stem}.{ext}", ["live-vocals.wav", "x-vocals.wav", "y-vocals.wav"]),
            ("{stem}/{folder}.{ext}", ["vocals/live.wav", "vocals/x.wav", "vocals/y.wav"]),
        ]
        for pattern, expected in cases:
            with self.subTest(pattern):
                out = self.out("named")
                r = run("separate", self.songs, "-o", out, "--models", self.models, "--stems", "vocals",
                        "--name", pattern, "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                found = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
                self.assertEqual(found, expected)
                inputs = [json.loads(line)["input"] for line in r.stdout.splitlines()]
                self.assertEqual(inputs, [os.path.join(self.songs, p) for p in
                                          ("x/song.ogg", "y/song.ogg", "y/live/song.wav")])

    def test_refused_before_work(self):
        x, y = os.path.join(self.songs, "x", "song.ogg"), os.path.join(self.songs, "y", "song.ogg")
        victim = make_media(os.path.join(self.dir, "victim", "victim.wav"))
        dots = make_media(os.path.join(self.dir, "dots", "...wav"), seconds=1.0)
        models = os.path.join(self.dir, "models")
        hint = "; tell them apart with --name, e.g. --name '{folder}/{track}_{stem}.{ext}'"
        # name, arguments (OUT: a fresh output folder), message; each exits 2 and writes nothing
        cases = [
            ("same names in a folder", ["separate", self.songs, "-o", "OUT", "--stems", "vocals"],
             f"{x} and {y} would both write OUT/song_vocals.wav" + hint),
            ("one input twice", ["separate", x, x, "-o", "OUT"], f"{x} and {x} would both write OUT/song_vocals.wav" + hint),
            ("mute onto its input", ["mute", victim, "-o", victim, "--mode", "karaoke"],
             f"{victim} would replace the input {victim}; choose another -o"),
            ("folder without media", ["separate", models, "-o", "OUT"], f"no audio or video files in {models}"),
            ("a track name that leaves -o", ["separate", dots, "-o", "OUT", "--name", "{track}/{stem}.{ext}"],
             f"{dots}: --name makes the output name '../vocals.wav', which leaves -o; every part of it must name a "
             "folder or file inside it"),
        ]
        with open(victim, "rb") as f:
            before = f.read()
        for name, args, message in cases:
            with self.subTest(name):
                out = self.out("refused")
                r = run(*[out if a == "OUT" else a for a in args], "--models", self.models)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertEqual(r.stderr, "stemforge: " + message.replace("OUT", out) + "\n")
                self.assertFalse(os.path.exists(out))
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(os.path.dirname(victim)), ["victim.wav"])

    def test_stem_onto_an_input(self):
        folder = self.out("inputs")
        a = make_media(os.path.join(folder, "a.wav"))
        stem = make_media(os.path.join(folder, "a_vocals.wav"))
        r = run("separate", a, stem, "-o", folder, "--models", self.models)
        self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
        self.assertEqual(r.stderr, f"stemforge: {stem} would replace the input {stem}; choose another -o\n")
        self.assertEqual(sorted(os.listdir(folder)), ["a.wav", "a_vocals.wav"])

    def test_a_failed_file_leaves_nothing(self):
        # The folder {folder} names is a file: the stems are written, but cannot go there.
        out = self.out("blocked")
        os.makedirs(out)
        with open(os.path.join(out, "x"), "w") as f:
            f.write("in the way\n")
        x = os.path.join(self.songs, "x", "song.ogg")
        r = run("separate", x, "-o", out, "--models", self.models, "--name", "{folder}/{stem}.{ext}", "--json")
        self.assertEqual(r.returncode, 1)
        message = f"cannot create {out}/x: Not a directory"
        self.assertEqual(r.stderr, f"stemforge: {x}: {message}\n")
        self.assertEqual(json.loads(r.stdout), {"input": x, "error": message})
        self.assertEqual(os.listdir(out), ["x"])

    def test_folder_walk_follows_no_folder_links_and_leaves_out_stems(self):
        songs = self.out("walked")
        a = make_media(os.path.join(songs, "a.wav"), seconds=1.0)
        sub = make_media(os.path.join(songs, "sub", "b.wav"), seconds=1.0)
        earlier = make_media(os.path.join(songs, "a_vocals.flac"), seconds=1.0)  # an earlier run's stem
        os.symlink("..", os.path.join(songs, "sub", "loop"))  # back up: a loop
        os.symlink("sub", os.path.join(songs, "again"))  # the same folder twice
        os.symlink("a.wav", os.path.join(songs, "c.wav"))  # a link to a file is a file
        note = (f"stemforge: {songs}: left out 1 file named as this tool names its stems (_vocals.wav and so on); "
                "--include-stems takes them\n")
        # extra arguments, inputs expected, note on stderr
        cases = [
            ([], [a, os.path.join(songs, "c.wav"), sub], note),
            (["--include-stems"], [a, earlier, os.path.join(songs, "c.wav"), sub], ""),
        ]
        for extra, inputs, said in cases:
            with self.subTest(extra=extra):
                out = self.out("walked-out")
                r = run("separate", songs, "-o", out, "--models", self.models, "--stems", "vocals", "--json",
                        "--name", "{track}.{stem}.{ext}", *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([json.loads(line)["input"] for line in r.stdout.splitlines()], inputs)
                self.assertEqual([line for line in r.stderr.splitlines(True) if "left out" in line],
                                 [said] if said else [])
        only_stems = self.out("only-stems")
        make_media(os.path.join(only_stems, "x_drums.wav"), seconds=1.0)
        r = run("separate", only_stems, "-o", self.out("none"), "--models", self.models)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, f"stemforge: no audio or video files in {only_stems} but 1 file named as this "
                                   "tool names its stems (_vocals.wav and so on); --include-stems takes them\n")

    def test_output_folder_inside_the_input_folder(self):
        songs = self.out("songs-in")
        make_media(os.path.join(songs, "one.wav"), seconds=1.0)
        out = os.path.join(songs, "stems")
        for round in ("first", "second"):  # the second run does not take the first's stems as inputs
            with self.subTest(round):
                r = run("separate", songs, "-o", out, "--models", self.models, "--stems", "vocals", "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([json.loads(line)["input"] for line in r.stdout.splitlines()],
                                 [os.path.join(songs, "one.wav")])


class JsonLines(Case):
    def test_input_order_and_error_lines(self):
        slow = make_media(os.path.join(self.dir, "in", "slow.wav"), seconds=30.0)
        missing = os.path.join(self.dir, "missing.wav")
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                out = self.out("order")
                r = run("separate", slow, self.mp3, missing, self.mp4, "-o", out, "--models", self.models,
                        "--stems", "vocals", "--json", "-j", jobs)
                self.assertEqual(r.returncode, 1)
                lines = [json.loads(line) for line in r.stdout.splitlines()]
                self.assertEqual([line["input"] for line in lines], [slow, self.mp3, missing, self.mp4])
                self.assertEqual(lines[2], {"input": missing, "error": f"cannot open {missing}"})
                for line in (lines[0], lines[1], lines[3]):
                    self.assertEqual(list(line), ["input", "vocals", "duration_s", "chunks", "elapsed_s"])
                self.assertIn(f"stemforge: {missing}: cannot open {missing}\n", r.stderr)
                self.assertIn("stemforge: 1 of 4 files failed\n", r.stderr)

    def test_names_that_are_not_utf8(self):
        # A folder name the library never reports is only escaped in the line (U+FFFD); a
        # track name it would report fails that input before any work, and so refuses an -o.
        folder = make_media(os.path.join(self.dir, "in", os.fsdecode(b"d\xfe"), "c.wav"))
        track = make_media(os.path.join(self.dir, "in", os.fsdecode(b"x\xff.wav")))
        message = "the name is not UTF-8, which the library's JSON report cannot hold"
        out = self.out("not-utf8")
        r = run("separate", folder, track, "-o", out, "--models", self.models, "--stems", "vocals", "--json")
        self.assertEqual(r.returncode, 1, r.stderr)
        done, failed = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual((done["input"], done["vocals"]), (folder.replace("\udcfe", "\ufffd"), f"{out}/c_vocals.wav"))
        self.assertEqual(failed, {"input": track.replace("\udcff", "\ufffd"), "error": message})
        self.assertEqual(os.listdir(out), ["c_vocals.wav"])
        self.assertIn(f"stemforge: {track}: {message}\n", r.stderr)
        bad_out = os.path.join(self.dir, os.fsdecode(b"o\xfd"))
        r = run("separate", folder, "-o", bad_out, "--models", self.models, "--stems", "vocals")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn(f"stemforge: {bad_out}: {message}\n", r.stderr)
        self.assertFalse(os.path.exists(bad_out))

    def test_threads(self):
        # The library is given the thread count through its environment; a run with one
        # thread gives the very same stems as one with the default.
        outs = []
        for threads in ("1", "3"):
            out = self.out("threads-" + threads)
            r = run("separate", self.mp3, "-o", out, "--models", self.models, "--stems", "vocals", "-t", threads)
            self.assertEqual(r.returncode, 0, r.stderr)
            outs.append(wav_samples(os.path.join(out, "a_vocals.wav")))
        np.testing.assert_array_equal(outs[0], outs[1])


class Resume(Case):
    """Batches that stop and start again: --skip-existing, --from-list and --manifest."""

    STEMS = ["vocals", "drums"]
    KEYS = ["input", "status", "outputs", "duration", "elapsed", "error"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_media(os.path.join(cls.dir, "in", "c.wav"))
        cls.spaced = make_media(os.path.join(cls.dir, "in", "two words.wav"), seconds=1.0)

    def separate(self, *args, out, stdin=None):
        return subprocess.run([TOOL, "separate", *args, "-o", out, "--models", self.models, "--stems", "vocals,drums"],
                              input=stdin, capture_output=True, text=True, errors="surrogateescape", env=tool_env(),
                              timeout=300)

    def write(self, path, text="", binary=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(binary if binary is not None else text.encode())
        return path

    def manifest(self, path):
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f.read().splitlines()]

    def test_private_folders_of_runs_that_are_gone(self):
        # A run killed outright leaves its private folder; a later run, also one that skips
        # every input, removes those whose run is gone and keeps those a live run holds.
        dead = subprocess.Popen(["true"])
        dead.wait()
        me = os.getpid()
        hour_ago = time.time() - 3600
        # folder, its lock (None: no lock file; "held": locked by a live process; "free"),
        # removed
        cases = [
            (f".stemforge-{dead.pid}-0", None, True),
            (f".stemforge-{dead.pid}-1.gone", "free", True),
            (f".stemforge-{me}-0", None, False),
            (f".stemforge-{me}-1", "held", False),
            (f".stemforge-{me}-2", "free", True),  # the number is another process's by now
            (f".stemforge-{dead.pid}-stage-abc123", None, True),  # the library's own, for a mute
            (".stemforge-stage-abc123", None, False),  # not named by a process: not this tool's to judge
        ]
        for extra in ([], ["--skip-existing"]):
            with self.subTest(extra=extra):
                out = self.out("gone")
                self.assertEqual(self.separate(self.wav, out=out).returncode, 0)
                held = []
                for folder, lock, _ in cases:
                    self.write(os.path.join(out, folder, "out-0.wav"), "part of a stem\n")
                    if lock:
                        path = self.write(os.path.join(out, folder, ".lock"))
                        os.utime(path, (hour_ago, hour_ago))
                    if lock == "held":
                        holder = open(path, "rb")
                        fcntl.flock(holder, fcntl.LOCK_EX)
                        held.append(holder)
                # the lock is held by an open file of this process; the tool is another
                r = self.separate(self.wav, *extra, out=out)
                self.assertEqual(r.returncode, 0, r.stderr)
                for folder, _, removed in cases:
                    self.assertEqual(os.path.exists(os.path.join(out, folder)), not removed, folder)
                for holder in held:
                    holder.close()

    def test_skip_existing(self):
        # name, files made under OUT before the run (c.wav's outputs, or other leftovers),
        # extra arguments, separated again, the stdout expected when skipped
        c = lambda stem, ext="wav": f"c_{stem}.{ext}"  # noqa: E731
        cases = [
            ("all present", [c("vocals"), c("drums")], [], False),
            ("one missing", [c("vocals")], [], True),
            ("none present", [], [], True),
            ("a killed run's private folder does not count",
             [c("vocals"), ".stemforge-99999-0/out-1.wav", ".stemforge-99999-0/c_drums.wav"], [], True),
            ("a folder in the place of an output does not count", [c("vocals"), c("drums") + "/x"], [], True),
            ("the format's extension", [c("vocals"), c("drums")], ["--format", "flac"], True),
            ("present as flac", [c("vocals", "flac"), c("drums", "flac")], ["--format", "flac"], False),
            ("the name pattern's folders", ["in/c-vocals.wav", "in/c-drums.wav"], ["--name", "{folder}/{track}-{stem}.{ext}"],
             False),
            ("present under another pattern", [c("vocals"), c("drums")], ["--name", "{folder}/{track}-{stem}.{ext}"], True),
        ]
        for name, present, extra, separated in cases:
            for jobs in ("1", "2"):
                with self.subTest(name, jobs=jobs):
                    out = self.out("skip")
                    for rel in present:
                        self.write(os.path.join(out, rel), "left before\n")
                    r = self.separate(self.wav, "--skip-existing", "-j", jobs, *extra, out=out)
                    if name.startswith("a folder in the place"):
                        # The stem cannot take the folder's name: separated, and failed.
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertIn(f"stemforge: {self.wav}: cannot write {out}/c_drums.wav: ", r.stderr)
                        continue
                    self.assertEqual(r.returncode, 0, r.stderr)
                    if separated:
                        self.assertTrue(r.stdout.startswith(f"{self.wav}: 2 stems in "), r.stdout)
                        self.assertNotIn("skipped", r.stdout + r.stderr)
                    else:
                        self.assertEqual(r.stdout, f"{self.wav}: skipped: its 2 outputs are there\n")
                        self.assertEqual(r.stderr, "stemforge: skipped 1 of 1: c.wav (its outputs are there)\n")
                        for rel in present:  # left as they were
                            with open(os.path.join(out, rel)) as f:
                                self.assertEqual(f.read(), "left before\n")

    def test_skipped_among_separated_in_input_order(self):
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                out = self.out("mixed")
                for stem in self.STEMS:
                    self.write(os.path.join(out, f"b_{stem}.wav"), "there\n")
                r = self.separate(self.mp3, self.mp4, self.wav, "--skip-existing", "--json", "-j", jobs, out=out)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = [json.loads(line) for line in r.stdout.splitlines()]
                self.assertEqual([line["input"] for line in lines], [self.mp3, self.mp4, self.wav])
                self.assertEqual(lines[1], {"input": self.mp4, "skipped": True, "vocals": f"{out}/b_vocals.wav",
                                            "drums": f"{out}/b_drums.wav"})
                self.assertEqual(list(lines[0]), ["input", "vocals", "drums", "duration_s", "chunks", "elapsed_s"])
                self.assertIn("stemforge: skipped 1 of 3: b.mp4 (its outputs are there)\n", r.stderr)

    def test_from_list(self):
        folder = os.path.join(self.dir, "in")
        missing = os.path.join(self.dir, "no-such.list")
        # name, list bytes (None: no list file; LIST: the list's own path), arguments before
        # the list option, stdin, exit status, inputs separated (in order), text on stderr
        # (None: not checked)
        cases = [
            ("names with spaces", f"{self.spaced}\n{self.wav}\n".encode(), [], None, 0, [self.spaced, self.wav], None),
            ("empty lines and no last newline", f"\n\n{self.wav}\n\n\n{self.spaced}".encode(), [], None, 0,
             [self.wav, self.spaced], None),
            ("after the command line's inputs", f"{self.wav}\n".encode(), [self.mp3], None, 0, [self.mp3, self.wav], None),
            ("from stdin", None, [], f"{self.spaced}\n", 0, [self.spaced], None),
            ("a folder in the list", f"{folder}\n{self.wav}\n".encode(), [], None, 1, [self.wav],
             f"stemforge: {folder}: is a folder; a list names files, one per line\n"),
            ("a missing file in the list", f"{self.dir}/gone.wav\n".encode(), [], None, 1, [],
             f"stemforge: {self.dir}/gone.wav: cannot open {self.dir}/gone.wav\n"),
            ("the list is missing", None, [], None, 2, [],
             f"stemforge: cannot read the list {missing}: No such file or directory\n"),
            ("the list is a folder", None, [], None, 2, [], f"stemforge: cannot read the list {folder}: Is a directory\n"),
            ("the list is empty", b"\n\n", [], None, 2, [], "stemforge: the list LIST names no input\n"),
            ("a name twice", f"{self.wav}\n{self.wav}\n".encode(), [], None, 2, [],
             f"stemforge: {self.wav} and {self.wav} would both write OUT/c_vocals.wav; tell them apart with --name, "
             "e.g. --name '{folder}/{track}_{stem}.{ext}'\n"),
        ]
        for name, text, before, stdin, status, separated, stderr in cases:
            with self.subTest(name):
                out = self.out("listed")
                listed = self.write(os.path.join(self.dir, "lists", "list"), binary=text) if text is not None else \
                    "-" if stdin is not None else folder if "folder" in name else missing
                r = self.separate(*before, "--from-list", listed, "--json", out=out, stdin=stdin)
                self.assertEqual(r.returncode, status, r.stderr)
                if stderr is not None:  # the whole of it for a refused run
                    expected = stderr.replace("LIST", listed).replace("OUT", out)
                    (self.assertEqual if status == 2 else self.assertIn)(expected, r.stderr)
                done = [line["input"] for line in map(json.loads, r.stdout.splitlines()) if "error" not in line]
                self.assertEqual(done, separated)
                if status == 2:
                    self.assertFalse(os.path.exists(out))

    def test_manifest_lines(self):
        out = self.out("manifest")
        manifest = os.path.join(self.dir, "m", "run.jsonl")
        shutil.rmtree(os.path.dirname(manifest), ignore_errors=True)
        os.makedirs(os.path.dirname(manifest))
        broken = self.write(os.path.join(self.dir, "in", "broken.wav"), "RIFF but not a wave file\n")
        for stem in self.STEMS:
            self.write(os.path.join(out, f"b_{stem}.wav"), "there\n")
        r = self.separate(self.mp3, self.mp4, broken, "--skip-existing", "--manifest", manifest, "-j", "2", out=out)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = {line["input"]: line for line in self.manifest(manifest)}
        self.assertEqual(len(lines), 3)
        for line in lines.values():
            self.assertEqual(list(line), self.KEYS)
        outputs = lambda base: {s: f"{out}/{base}_{s}.wav" for s in self.STEMS}  # noqa: E731
        done, skipped, failed = lines[self.mp3], lines[self.mp4], lines[broken]
        self.assertEqual((done["status"], done["outputs"], done["error"]), ("done", outputs("a"), None))
        self.assertAlmostEqual(done["duration"], 2.0, delta=0.1)
        self.assertGreater(done["elapsed"], 0)
        self.assertEqual(skipped, {"input": self.mp4, "status": "skipped", "outputs": outputs("b"), "duration": None,
                                   "elapsed": 0, "error": None})
        self.assertEqual((failed["status"], failed["outputs"], failed["duration"]), ("failed", {}, None))
        self.assertTrue(failed["error"].startswith("cannot "), failed["error"])
        self.assertIn(f"stemforge: {broken}: {failed['error']}\n", r.stderr)
        # A second run appends; now a.mp3 is skipped too.
        r = self.separate(self.mp3, "--skip-existing", "--manifest", manifest, out=out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(line["input"], line["status"]) for line in self.manifest(manifest)[3:]],
                         [(self.mp3, "skipped")])

    def test_manifest_refusals(self):
        # name, arguments, message; each exits 2 and leaves no manifest line
        manifest = os.path.join(self.dir, "refused.jsonl")
        cases = [
            ("clashing names", [self.wav, self.wav, "--manifest", manifest], "would both write"),
            ("a name that is not UTF-8", [os.fsdecode(b"x\xff.wav"), "--manifest", manifest],
             "stemforge: x\udcff.wav: the name is not UTF-8, which a JSON manifest cannot hold\n"),
            ("a manifest that cannot be opened", [self.wav, "--manifest", os.path.join(self.dir, "no", "m.jsonl")],
             f"stemforge: cannot open the manifest {self.dir}/no/m.jsonl: No such file or directory\n"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                if os.path.exists(manifest):
                    os.remove(manifest)
                r = self.separate(*args, out=self.out("refused"))
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(manifest))
        for option in (["--manifest", manifest], ["--skip-existing"], ["--from-list", manifest]):
            with self.subTest(option=option[0]):
                r = run("mute", self.wav, "-o", os.path.join(self.dir, "k.wav"), "--mode", "vocal", *option)
                self.assertEqual(r.returncode, 2)
                self.assertIn(f"stemforge: {option[0]} does not apply to mute\n", r.stderr)

    def test_two_processes_share_a_manifest(self):
        # Long names make long lines, which two writers without the lock would mix up.
        folder = os.path.join(self.dir, "shared", "x" * 200)
        inputs = [[make_media(os.path.join(folder, f"{'y' * 150} {p}-{i:02d}.wav"), seconds=0.5) for i in range(12)]
                  for p in ("first", "second")]
        manifest = os.path.join(self.dir, "shared", "manifest.jsonl")
        if os.path.exists(manifest):
            os.remove(manifest)
        out = self.out("shared-out")
        runs = [subprocess.Popen([TOOL, "separate", *names, "-o", out, "--models", self.models, "--stems", "vocals",
                                  "--manifest", manifest, "-j", "2", "-q"], env=tool_env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for names in inputs]
        for p in runs:
            stdout, stderr = p.communicate(timeout=300)
            self.assertEqual((p.returncode, stdout, stderr), (0, "", ""))
        with open(manifest, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.endswith(b"\n"))
        lines = [json.loads(line) for line in raw.decode().splitlines()]  # each line whole
        self.assertEqual(sorted(line["input"] for line in lines), sorted(inputs[0] + inputs[1]))
        self.assertEqual({line["status"] for line in lines}, {"done"})


if __name__ == "__main__":
    unittest.main()
