"""Tests of the Python binding, run by CTest with $STEMFORGE_LIBRARY naming the library just
built. Fixture models (identity, a few hundred bytes) and short recordings are made at test
time with tests/fixtures/make_models.py and ffmpeg into $STEMFORGE_TEST_OUT.
"""
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.dirname(HERE)
sys.path.insert(0, PACKAGE_DIR)
import stemforge  # noqa: E402
from stemforge import shared  # noqa: E402

FFMPEG = os.environ.get("STEMFORGE_FFMPEG", "ffmpeg")
MAKE_MODELS = os.environ.get("STEMFORGE_FIXTURE_MODELS_SCRIPT", "")
OUT = os.path.abspath(os.environ.get("STEMFORGE_TEST_OUT", "test-output"))
ALL = list(stemforge.STEMS)
ROOT = os.path.dirname(os.path.dirname(PACKAGE_DIR))  # the source tree
INTERNAL_H = os.path.join(ROOT, "src", "stemforge_internal.h")
# Whether this build has the tool, which the calls that write other formats or names run;
# CTest says so. Without it, those tests are skipped (STEMFORGE_BUILD_TOOLS=OFF).
TOOL_BUILT = os.environ.get("STEMFORGE_TEST_TOOL_BUILT", "1") == "1"
WITHOUT_TOOL = "built without the tool (STEMFORGE_BUILD_TOOLS=OFF)"
needs_tool = unittest.skipUnless(TOOL_BUILT, WITHOUT_TOOL)


def make_media(path, seconds=2.0, extra=()):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    source = (f"sine=frequency=330:duration={seconds}[a];anoisesrc=seed=11:amplitude=0.1:duration={seconds}[b];"
              "[a][b]amix=inputs=2")
    subprocess.run([FFMPEG, "-v", "error", "-y", "-filter_complex", source, "-ac", "2", *extra, path], check=True)
    return path


def make_models(directory, *kinds):
    subprocess.run([sys.executable, MAKE_MODELS, directory, *(kinds or ("identity",))], check=True)
    return directory


def header_facts():
    """The numbers of the enum and the stems (then the instrumental) of the library's
    internal header, read from its text."""
    with open(INTERNAL_H) as f:
        text = f.read()
    numbers = {k: int(v) for k, v in re.findall(r"^\s*([A-Z_]+) = (\d+),", text, re.M)}
    stems = re.findall(r'"(\w+)"', re.search(r"STEM_NAMES\[NUM_STEMS\] = \{([^}]*)\}", text).group(1))
    return numbers, tuple(stems) + (re.search(r'INSTRUMENTAL\[\] = "(\w+)"', text).group(1),)


def python(code, env):
    """Runs code in a fresh interpreter (the library is loaded once per process)."""
    full = {k: v for k, v in os.environ.items() if not k.startswith("STEMFORGE_")}
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=300)


class Binding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(OUT, "binding")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        cls.models = make_models(os.path.join(cls.dir, "models"))
        cls.mp3 = make_media(os.path.join(cls.dir, "in", "a.mp3"))
        cls.mp4 = make_media(os.path.join(cls.dir, "in", "b.mp4"), extra=("-c:a", "aac"))
        stemforge.init(cls.models)

    def out(self, name):
        path = os.path.join(self.dir, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def test_version(self):
        self.assertRegex(stemforge.version(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(stemforge.version(), stemforge.__version__)

    def test_probe(self):
        info = stemforge.probe(self.mp4)
        self.assertEqual(list(info), ["duration_s", "sample_rate", "channels", "codec", "bitrate"])
        self.assertEqual((info["channels"], info["codec"]), (2, "aac"))
        self.assertAlmostEqual(info["duration_s"], 2.0, delta=0.1)

    def test_errors_carry_the_library_message(self):
        missing = os.path.join(self.dir, "missing.wav")
        # call, text the message must contain
        cases = [
            ("probe-missing", lambda: stemforge.probe(missing), missing),
            ("probe-empty", lambda: stemforge.probe(""), "empty input path"),
            ("separate-missing", lambda: stemforge.separate(missing, self.out("e")), missing),
            ("mute-missing", lambda: stemforge.mute(missing, os.path.join(self.dir, "m.wav"), "vocal"), missing),
            # The library refuses these before any work, and leaves nothing.
            ("mute-onto-its-input", lambda: stemforge.mute(self.own, self.own, "karaoke"), "it is the input file"),
            ("mute-to-m4a", lambda: stemforge.mute(self.mp3, os.path.join(self.dir, "m", "k.m4a"), "karaoke"),
             "so its name must end in .wav"),
            ("mute-onto-a-folder", lambda: stemforge.mute(self.mp3, self.dir, "karaoke"), "it is a folder"),
            ("separate-name-not-utf8", lambda: stemforge.separate(self.bad_name, self.out("e")), "is not UTF-8"),
        ]
        self.own = os.path.join(self.out("own"), "self.wav")  # MP3 data: the library goes by the content
        self.bad_name = os.path.join(self.out("bad"), os.fsdecode(b"bad\xff\xfename.mp3"))
        for path in (self.own, self.bad_name):
            os.makedirs(os.path.dirname(path))
            shutil.copy(self.mp3, path)
        before = open(self.own, "rb").read()
        for name, call, text in cases:
            with self.subTest(name):
                with self.assertRaises(stemforge.Error) as caught:
                    call()
                self.assertIn(text, caught.exception.message)
                self.assertEqual(str(caught.exception), caught.exception.message)
        self.assertEqual(open(self.own, "rb").read(), before)
        self.assertEqual(os.listdir(os.path.dirname(self.own)), ["self.wav"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "m")))
        self.assertFalse(os.path.exists(self.out("e")))

    def test_arguments_checked_before_the_library(self):
        cases = [
            ("unknown stem", lambda: stemforge.separate(self.mp3, "x", stems=["vocals", "guitar"]), ValueError),
            ("no stem", lambda: stemforge.separate(self.mp3, "x", stems=[]), ValueError),
            ("bad mode", lambda: stemforge.mute(self.mp3, "x.wav", "drums"), ValueError),
            ("no path", lambda: stemforge.probe(None), TypeError),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                self.assertRaises(error, call)
                self.assertRaises(stemforge.Error, call)  # every failure, as the README says

    def test_separate(self):
        # stems argument, stem files expected
        cases = [(None, ALL), (["vocals"], ["vocals"]), ("drums", ["drums"]), ("vocals,drums", ["vocals", "drums"]),
                 (("instrumental",), ["other", "bass", "drums", "instrumental"])]
        for stems, expected in cases:
            with self.subTest(stems=stems):
                out = self.out("sep")
                report = stemforge.separate(self.mp3, out, stems=stems)
                self.assertEqual(list(report), expected + ["duration_s", "chunks", "elapsed_s"])
                self.assertEqual(sorted(os.listdir(out)), sorted(f"a_{s}.wav" for s in expected))
                for s in expected:
                    with wave.open(report[s]) as w:
                        self.assertEqual((w.getnchannels(), w.getframerate()), (2, 44100))

    def test_mute(self):
        # mode, keep_stems, files left, report keys
        tail = ["duration_s", "chunks", "elapsed_s", "path", "mode"]
        cases = [
            ("karaoke", False, ["k.wav"], tail),
            ("vocal", True, ["k.wav", "k_bass.wav", "k_drums.wav", "k_other.wav"], ["other", "bass", "drums"] + tail),
            ("acapella", False, ["k.wav"], tail),
        ]
        for mode, keep, files, keys in cases:
            with self.subTest(mode=mode, keep=keep):
                out = self.out("mute")
                report = stemforge.mute(self.mp4, os.path.join(out, "k.wav"), mode, keep_stems=keep)
                self.assertEqual(sorted(os.listdir(out)), files)
                self.assertEqual(list(report), keys)
                self.assertEqual(report["mode"], stemforge.MODES[mode])

    def test_stem_order_is_the_library_s(self):
        if os.path.isfile(INTERNAL_H):
            self.assertEqual(stemforge.STEMS, header_facts()[1])
        report = stemforge.separate(self.mp3, self.out("order"))
        self.assertEqual([k for k in report if k in stemforge.STEMS], ALL)

    @needs_tool
    def test_formats_names_and_two_stems(self):
        # keyword arguments, files expected in out (relative), report keys before the tail
        magic = {"wav": b"RIFF", "flac": b"fLaC", "ogg": b"OggS"}
        cases = [
            ({"format": "flac", "stems": ["vocals"]}, ["a_vocals.flac"], ["vocals"]),
            ({"format": "ogg", "bitrate": 96, "stems": "drums"}, ["a_drums.ogg"], ["drums"]),
            ({"two_stems": True}, ["a_no_vocals.wav", "a_vocals.wav"], ["vocals", "no_vocals"]),
            ({"name": "{folder}/{stem}.{ext}", "stems": ["bass"]}, ["in/bass.wav"], ["bass"]),
        ]
        for kwargs, files, keys in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                out = self.out("tool")
                report = stemforge.separate(self.mp3, out, **kwargs)
                self.assertEqual(list(report), keys + ["duration_s", "chunks", "elapsed_s"])
                found = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
                self.assertEqual(found, files)
                for key in keys:
                    with open(report[key], "rb") as f:
                        self.assertEqual(f.read(4), magic[os.path.splitext(report[key])[1][1:]])

    @needs_tool
    def test_mute_to_a_format(self):
        out = self.out("mute-flac")
        report = stemforge.mute(self.mp3, os.path.join(out, "k.flac"), "karaoke")
        self.assertEqual(list(report), ["duration_s", "chunks", "elapsed_s", "path", "mode"])
        self.assertEqual(os.listdir(out), ["k.flac"])

    def test_tool_errors_raise(self):
        missing = os.path.join(self.dir, "missing.wav")
        # call, exception, message, whether the tool runs
        cases = [
            ("missing input", lambda: stemforge.separate(missing, self.out("e"), format="mp3"), stemforge.Error,
             f"cannot open {missing}", True),
            ("pattern without stem", lambda: stemforge.separate(self.mp3, self.out("e"), name="{track}.{ext}"),
             stemforge.Error, "--name must hold {stem}, or the stems of a file would share one name", True),
            ("unknown format", lambda: stemforge.separate(self.mp3, "x", format="aiff"), ValueError,
             "format must be one of wav, flac, mp3, ogg; got 'aiff'", False),
            ("two stems and stems", lambda: stemforge.separate(self.mp3, "x", stems="bass", two_stems=True),
             ValueError, "two_stems chooses the stems itself; leave out stems", False),
        ]
        for name, call, error, message, tool in cases:
            with self.subTest(name):
                if tool and not TOOL_BUILT:
                    self.skipTest(WITHOUT_TOOL)
                with self.assertRaises(error) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_separate_array(self):
        import numpy as np
        t = np.arange(88200) / 44100.0
        stereo = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 220 * t)], axis=1)
        # samples, rate, stems, keys, frames
        cases = [
            ("stereo at 44.1 kHz", stereo, 44100, None, ALL, 88200),
            ("mono at 22.05 kHz", stereo[::2, 0], 22050, ["vocals"], ["vocals"], 88200),
            ("a list", stereo[:, 0].tolist(), 44100, "drums", ["drums"], 88200),
        ]
        for name, samples, rate, stems, keys, frames in cases:
            with self.subTest(name):
                result = stemforge.separate_array(samples, rate, stems=stems)
                self.assertEqual(list(result), keys)
                for stem in keys:
                    self.assertEqual((result[stem].shape[1], result[stem].dtype), (2, np.float32))
                    # Resampled input may end a few frames before the resampler's tail.
                    self.assertAlmostEqual(result[stem].shape[0], frames, delta=64)
        # The identity models give the input back, away from the edges, within a 16-bit step.
        vocals = stemforge.separate_array(stereo, 44100, stems="vocals")["vocals"]
        self.assertLess(float(np.abs(vocals[4096:-4096] - stereo[4096:-4096]).max()), 2 / 32767)
        for bad, rate in ((np.zeros((2, 3, 4)), 44100), (np.zeros(4410), 0), (np.zeros((0, 2)), 44100),
                          (np.zeros(4410, dtype=np.complex64), 44100), (np.zeros(4410, dtype=np.int64), 44100)):
            with self.assertRaises(stemforge.ArgumentError):
                stemforge.separate_array(bad, rate)
        # Integer PCM by its full scale: int16 at a quarter of full scale gives a quarter.
        pcm = np.rint(stereo * 0.5 * 32768).astype(np.int16)
        for samples in (pcm, pcm.astype(np.int32) * 65536, (pcm // 256 + 128).astype(np.uint8)):
            with self.subTest(dtype=samples.dtype.name):
                got = stemforge.separate_array(samples, 44100, stems="vocals")["vocals"]
                self.assertLess(float(np.abs(got[4096:-4096] - 0.5 * stereo[4096:-4096]).max()), 0.01)

    def test_ffmpeg_notes_only_when_verbose(self):
        # A stream whose frames are damaged makes FFmpeg warn; the binding keeps it quiet.
        damaged = os.path.join(self.dir, "in", "damaged.mp3")
        with open(self.mp3, "rb") as f:
            data = bytearray(f.read())
        for at in range(4000, len(data) - 4000, 997):
            data[at] ^= 0xFF
        with open(damaged, "wb") as f:
            f.write(data)
        code = ("import os, stemforge; stemforge.init(os.environ['M'], verbose=os.environ['V'] == '1'); "
                "stemforge.separate(os.environ['I'], os.environ['O'], stems='vocals')")
        said = {}
        for verbose in ("0", "1"):
            r = python(code, {"STEMFORGE_LIBRARY": os.environ["STEMFORGE_LIBRARY"], "PYTHONPATH": PACKAGE_DIR,
                              "M": self.models, "V": verbose, "I": damaged, "O": self.out("damaged")})
            self.assertEqual(r.returncode, 0, r.stderr)
            said[verbose] = r.stderr
        self.assertEqual(said["0"], "")
        self.assertNotEqual(said["1"], "")

    def test_threads_are_serialised(self):
        # Each thread's results must be its own: without the lock a thread could read
        # another call's report out of the library's single result buffer.
        inputs = [make_media(os.path.join(self.dir, "in", f"t{i}.wav"), seconds=1.0 + 0.5 * i) for i in range(4)]
        out = self.out("threads")
        results, errors = {}, []

        def work(i, path):
            try:
                for _ in range(40):
                    duration = stemforge.probe(path)["duration_s"]
                    if abs(duration - (1.0 + 0.5 * i)) > 0.01:
                        raise AssertionError(f"probe of {path} gave {duration} s")
                results[path] = stemforge.separate(path, out, stems=["vocals"])
            except Exception as e:  # reported below, with the thread's input
                errors.append((path, e))

        threads = [threading.Thread(target=work, args=(i, p)) for i, p in enumerate(inputs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for path, report in results.items():
            name = os.path.splitext(os.path.basename(path))[0]
            self.assertEqual(report["vocals"], os.path.join(out, name + "_vocals.wav"))

    def test_models_version(self):
        named = os.path.join(self.dir, "named-models")
        shutil.rmtree(named, ignore_errors=True)
        shutil.copytree(self.models, named)
        shared.write_models_version(named, "fixture set")
        with open(os.path.join(named, shared.VERSION_FILE)) as f:
            digests = dict(reversed(line.split("  ")) for line in f.read().splitlines()[1:])
        self.assertIsNone(stemforge.models_version(), "the loaded fixture models have no VERSION")
        self.assertEqual(stemforge.models_version(named),
                         {"name": "fixture set", "sha256": digests, "path": os.path.abspath(named)})
        # a joint model beside the four is named with them
        shutil.copy(os.path.join(named, shared.MODEL_FILES[0]), os.path.join(named, shared.JOINT_MODEL_FILE))
        shared.write_models_version(named, "fixture set")
        found = stemforge.models_version(named)["sha256"]
        self.assertEqual(sorted(found), sorted(shared.MODEL_FILES + (shared.JOINT_MODEL_FILE,)))
        self.assertEqual(found[shared.JOINT_MODEL_FILE], digests[shared.MODEL_FILES[0]])

        def lines(files):
            return "set\n" + "".join(f"{'0' * 64}  {f}\n" for f in files)

        bad = [("no name", "\n"), ("a short digest", "set\nabc  umxl_vocals.onnx\n"),
               ("a model left out", lines(shared.MODEL_FILES[:3])),
               ("the joint model in place of one", lines(shared.MODEL_FILES[:3] + (shared.JOINT_MODEL_FILE,))),
               ("a file of no set", lines(shared.MODEL_FILES + ("umxl_piano.onnx",)))]
        for name, text in bad:
            with self.subTest(name):
                with open(os.path.join(named, shared.VERSION_FILE), "w") as f:
                    f.write(text)
                with self.assertRaises(stemforge.Error):
                    stemforge.models_version(named)

    def test_init_failure_and_another_folder(self):
        empty = self.out("empty-models")
        os.makedirs(empty)
        with self.assertRaises(stemforge.Error) as caught:
            stemforge.init(empty)
        self.assertIn(empty, caught.exception.message)
        gain = make_models(os.path.join(self.dir, "gain-models"), "gain:0.5")
        stemforge.init(gain)  # replaces whatever was loaded
        stemforge.separate(self.mp3, self.out("gain"), stems=["vocals"])
        stemforge.init(self.models)


@unittest.skipUnless(os.path.isfile(INTERNAL_H), "not in the source tree")
class Shared(unittest.TestCase):
    """stemforge.shared against the library's own statement of the same facts."""

    def test_framing_constants_match_the_library(self):
        numbers, _ = header_facts()
        for name in ("SAMPLE_RATE", "FFT_SIZE", "HOP_SIZE", "NUM_BINS", "CHUNK_FRAMES", "CHUNK_STEP",
                     "CHUNK_OVERLAP"):
            with self.subTest(name):
                self.assertEqual(getattr(shared, name), numbers[name], f"{name} of src/stemforge_internal.h")
        self.assertEqual(len(shared.MODEL_STEMS), numbers["NUM_STEMS"])

    def test_stem_lists_match_the_library_and_the_tool(self):
        _, stems = header_facts()
        self.assertEqual(shared.STEMS, stems)
        self.assertEqual(shared.ACCOMPANIMENT, stems[1:4])
        with open(os.path.join(ROOT, "tools", "cli", "options.cpp")) as f:
            tool = re.search(r"STEM_NAMES\[5\] = \{([^}]*)\}", f.read()).group(1)
        self.assertEqual(tuple(re.findall(r'"(\w+)"', tool)), stems, "the tool's STEM_NAMES (tools/cli/options.cpp)")

    def test_joint_model_file_matches_the_library(self):
        with open(INTERNAL_H) as f:
            name = re.search(r'JOINT_MODEL_FILE\[\] = "([\w.]+)"', f.read()).group(1)
        self.assertEqual(shared.JOINT_MODEL_FILE, name)

    def test_data_root(self):
        home = os.path.expanduser("~")
        cases = [({}, os.path.join(home, ".cache", "stemforge", "data")),
                 ({"XDG_CACHE_HOME": "/c"}, "/c/stemforge/data"),
                 ({"STEMFORGE_DATA": "/d", "XDG_CACHE_HOME": "/c"}, "/d"),
                 ({"STEMFORGE_DATA": "", "XDG_CACHE_HOME": ""}, os.path.join(home, ".cache", "stemforge", "data"))]
        saved = {k: os.environ.pop(k, None) for k in ("STEMFORGE_DATA", "XDG_CACHE_HOME")}
        try:
            for env, want in cases:
                with self.subTest(env=env):
                    os.environ.update(env)
                    self.assertEqual(shared.data_root(), want)
                    for k in env:
                        del os.environ[k]
        finally:
            os.environ.update({k: v for k, v in saved.items() if v is not None})

    def test_imports_without_loading_the_library(self):
        r = python("import sys; from stemforge import shared; "
                   "print(any('libstemforge' in line for line in open('/proc/self/maps')))",
                   {"PYTHONPATH": PACKAGE_DIR})
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "False"), r.stderr)


@unittest.skipUnless(os.path.isfile(INTERNAL_H), "not in the source tree")
class ModelSet(unittest.TestCase):
    """models/VERSION names the committed models and holds their digests: a changed model
    without a new VERSION fails here."""

    def test_committed_models_match_their_version(self):
        models = os.path.join(ROOT, "models")
        found = shared.read_models_version(models)
        self.assertIsNotNone(found, "models/VERSION is missing")
        self.assertTrue(found["name"])
        joint = os.path.exists(os.path.join(models, shared.JOINT_MODEL_FILE))
        self.assertEqual(shared.JOINT_MODEL_FILE in found["sha256"], joint,
                         f"models/{shared.JOINT_MODEL_FILE} and models/VERSION disagree on whether the set has it")
        for file in found["sha256"]:
            with self.subTest(file):
                with open(os.path.join(models, file), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                self.assertEqual(found["sha256"][file], digest,
                                 f"models/{file} changed: write models/VERSION anew (models/train/export.py does)")

    def test_binding_names_the_default_set(self):
        r = python("import stemforge; print(stemforge.models_version()['name'])",
                   {"STEMFORGE_LIBRARY": os.environ.get("STEMFORGE_LIBRARY", ""), "PYTHONPATH": PACKAGE_DIR})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), shared.read_models_version(os.path.join(ROOT, "models"))["name"])


class Loading(unittest.TestCase):
    """How a fresh process finds the library and the default models."""

    def test_library_named_by_environment(self):
        lib = os.environ["STEMFORGE_LIBRARY"]
        r = python("import stemforge; print(stemforge.library_path())",
                   {"STEMFORGE_LIBRARY": lib, "PYTHONPATH": PACKAGE_DIR})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.realpath(r.stdout.strip()), os.path.realpath(lib))

    def test_library_of_the_source_tree_build(self):
        root = os.path.dirname(os.path.dirname(PACKAGE_DIR))
        r = python("import stemforge; print(stemforge.library_path())", {"PYTHONPATH": PACKAGE_DIR})
        self.assertEqual(r.returncode, 0, r.stderr)
        found = os.path.relpath(r.stdout.strip(), root)
        self.assertRegex(found, r"^build[^/]*/libstemforge\.so")

    def test_missing_library_raises_on_first_call(self):
        r = python("import stemforge\ntry:\n stemforge.version()\nexcept stemforge.Error as e:\n print(e.message)",
                   {"STEMFORGE_LIBRARY": "/nonexistent/libstemforge.so.1", "PYTHONPATH": PACKAGE_DIR})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cannot find the stemforge library", r.stdout)
        self.assertIn("/nonexistent/libstemforge.so.1", r.stdout)

    def test_models_from_environment_on_first_separation(self):
        d = os.path.join(OUT, "loading")
        shutil.rmtree(d, ignore_errors=True)
        models = make_models(os.path.join(d, "models"))
        song = make_media(os.path.join(d, "song.wav"), seconds=1.0)
        code = f"import stemforge, json; print(json.dumps(stemforge.separate({song!r}, {d!r}, 'vocals')))"
        r = python(code, {"STEMFORGE_LIBRARY": os.environ["STEMFORGE_LIBRARY"], "STEMFORGE_MODELS": models,
                          "PYTHONPATH": PACKAGE_DIR})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(json.loads(r.stdout)["vocals"]))

    def test_models_of_the_library_s_source_tree(self):
        # A copy of the package outside the tree, with the library of a build folder: the
        # default models are that tree's models/, as the tool built there finds them.
        root = os.path.dirname(os.path.dirname(PACKAGE_DIR))
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(os.path.join(PACKAGE_DIR, "stemforge"), os.path.join(tmp, "stemforge"))
            r = python("import stemforge; stemforge.library_path(); print(stemforge._default_models()[0])",
                       {"STEMFORGE_LIBRARY": os.environ["STEMFORGE_LIBRARY"], "PYTHONPATH": tmp})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), os.path.join(root, "models"))

    @unittest.skipUnless(all(subprocess.run(["/usr/bin/python3", "-m", m, "--help"], capture_output=True).returncode == 0
                             for m in ("pip", "venv")),
                         "pip or venv is not installed (Debian packages python3-pip, python3-venv)")
    def test_pip_install(self):
        # The README's steps: a fresh virtual environment of Debian's Python that sees its
        # numpy, and pip install of the package from this tree, offline, writing nothing into
        # the tree. The installed package finds this tree's library and models by itself.
        def listing():
            return sorted(os.path.relpath(os.path.join(d, f), PACKAGE_DIR) for d, _, fs in os.walk(PACKAGE_DIR)
                          for f in fs if "__pycache__" not in d)
        before = listing()
        with tempfile.TemporaryDirectory() as tmp:
            env = os.path.join(tmp, "env")
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", env], check=True, timeout=300)
            r = subprocess.run([os.path.join(env, "bin", "pip"), "install", "--no-index", "--quiet", PACKAGE_DIR],
                               capture_output=True, text=True, timeout=300, cwd=tmp)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(listing(), before, "pip wrote into the source tree")
            code = ("import stemforge, numpy; print(stemforge.__file__); print(stemforge.library_path()); "
                    "print(stemforge.models_version()['path'])")
            full = {k: v for k, v in os.environ.items() if not k.startswith(("STEMFORGE_", "PYTHON"))}
            r = subprocess.run([os.path.join(env, "bin", "python"), "-c", code], capture_output=True, text=True,
                               env=full, cwd=tmp, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            where, library, models = r.stdout.split()
            self.assertTrue(where.startswith(env), where)
            builds = [b for b in glob.glob(os.path.join(ROOT, "build*", "libstemforge.so.1"))]
            self.assertIn(os.path.realpath(library), [os.path.realpath(b) for b in builds])
            self.assertEqual(models, os.path.join(ROOT, "models"))


if __name__ == "__main__":
    unittest.main()
