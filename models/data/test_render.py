#!/usr/bin/python3
"""Checks of the renderer and of the benchmark's STFT (needs `scripts/setup --training`).

    /usr/bin/python3 -m unittest models.data.test_render      (from the source tree)

The renderer tests are skipped when the sound packages are not installed.
"""
import contextlib
import importlib.util
import io
import json
import os
import random
import shutil
import tempfile
import unittest
from unittest import mock

import numpy as np

from models import ROOT
from models.eval import core as eval_core

HAVE_SOUNDS = (shutil.which("fluidsynth") and shutil.which("rubberband")
               and importlib.util.find_spec("soundfile") and importlib.util.find_spec("mido")
               and os.path.exists("/usr/share/sounds/sf2/FluidR3_GM.sf2"))


class StftTest(unittest.TestCase):
    def setUp(self):
        rng = np.random.default_rng(5)
        self.x = rng.standard_normal((30000, 2)) * 0.1
        self.s = rng.standard_normal((30000, 2)) * 0.05

    def test_round_trip_and_oracle(self):
        x = self.x
        spec = eval_core.stft(x)
        self.assertEqual(spec.shape[:2], (2, 2049))
        err = np.abs(eval_core.istft(spec, len(x)) - x).max()
        self.assertLess(err, 1e-12, f"STFT round trip off by {err}")
        # A stem equal to the mixture has mask 1 everywhere: the oracle returns the mixture.
        self.assertLess(np.abs(eval_core.oracle(spec, x, len(x)) - x).max(), 1e-12)
        # The oracle of a real stem is better than the mixture as its estimate.
        mix = x + self.s
        o = eval_core.oracle(eval_core.stft(mix), self.s, len(mix))
        self.assertGreater(eval_core.sdr(self.s, o), eval_core.sdr(self.s, mix) + 3)

    def test_phase_sensitive_ceiling(self):
        x = self.x
        self.assertLess(np.abs(eval_core.psa_oracle(eval_core.stft(x), x, len(x)) - x).max(), 1e-12)
        # On the mixture's phase, no mask in [0, 1] beats the phase-sensitive one.
        mix = x + self.s
        spec = eval_core.stft(mix)
        psa = eval_core.sdr(self.s, eval_core.psa_oracle(spec, self.s, len(mix)))
        ratio = eval_core.sdr(self.s, eval_core.oracle(spec, self.s, len(mix)))
        self.assertGreater(psa, ratio)

    def test_sdr_and_silent_seconds(self):
        s = self.s
        self.assertAlmostEqual(eval_core.sdr(s, 0.5 * s), 20 * np.log10(2), places=6)
        long = np.concatenate([np.zeros((eval_core.RATE, 2)), np.tile(s, (3, 1))])
        secs = eval_core.sdr_seconds(long, long * 0.5)
        self.assertEqual(len(secs), 2, "the silent first second must be skipped")


def pitch_near(seg, want, rate=44100):
    """The pitch of a held note by autocorrelation, searched between three quarters and one
    and a half times the wanted pitch, where no octave error of a harmonic lies."""
    ac = np.correlate(seg, seg, "full")[len(seg) - 1:]
    lo = int(rate / (1.5 * want))
    return rate / (lo + int(np.argmax(ac[lo:int(rate / (0.75 * want))])))


class RendererVersionTest(unittest.TestCase):
    def test_version_follows_split_and_index(self):
        from models.data import render
        rows = [("train", 0, 1), ("train", 499, 1), ("train", 500, 2), ("train", 899, 2), ("train", 900, 3),
                ("train", 1499, 3), ("train", 1500, 4), ("train", 1999, 4), ("train", 2000, 5),
                ("train", 2399, 5), ("train", 2400, 6), ("train", 3399, 6), ("train", 3400, 7),
                ("train", 4399, 7), ("train", 4400, 8), ("train", 5399, 8), ("train", 5400, 9),
                ("train", 6399, 9), ("train", 6400, 10), ("train", 7399, 10), ("train", 7400, 11),
                ("valid", 0, 2), ("valid", 11, 2), ("valid", 12, 3), ("valid", 59, 3), ("valid", 60, 5), ("valid", 99, 5), ("valid", 100, 7),
                ("test", 0, 2), ("test", 99, 2), ("test", 100, 3), ("test", 499, 3), ("test", 500, 7)]
        for split, index, want in rows:
            self.assertEqual(render.renderer_version(split, index), want, f"{split} {index}")


class MoreSoundTest(unittest.TestCase):
    """The real accompaniment read from archives, the newer word pools and the real-singing set."""

    def test_tracks_inside_archives_and_beside_title_files(self):
        import zipfile
        from models.data import music
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("a.parkobj", "b.parkobj"):
                with zipfile.ZipFile(os.path.join(tmp, name), "w") as z:
                    for member in ("music/0.ogg", "music/1.ogg", "object.json", "cover/0.ogg"):
                        z.writestr(member, b"")
            with zipfile.ZipFile(os.path.join(tmp, "one.zip"), "w") as z:
                z.writestr("bgm/menu.opus", b"")
                z.writestr("bgm/menu.txt", b"")
            os.makedirs(os.path.join(tmp, "plain"))
            for name in ("arctic", "arctic.tags", "space"):
                open(os.path.join(tmp, "plain", name), "w").close()
            packages = {"many": (tmp + "/*.parkobj!music/*.ogg", "x"), "one": (tmp + "/one.zip!bgm/*.opus", "x"),
                        "plain": (tmp + "/plain/*", "x")}
            with mock.patch.dict(music.PACKAGES, packages):
                names = {p: [n for n, _ in music.track_files(p)] for p in packages}
                paths = dict(music.track_files("one"))
        self.assertEqual(names["many"], ["a_0", "a_1", "b_0", "b_1"])  # the archive's name when it is a pattern
        self.assertEqual(names["one"], ["menu"])
        self.assertEqual(paths["menu"], tmp + "/one.zip!bgm/menu.opus")
        self.assertEqual(names["plain"], ["arctic", "space"])  # no title file, no name lost to a pattern

    def test_new_speakers_only_in_new_training_songs(self):
        from models.data import sources
        new = {"gcin-voice", "0ad-data"}
        with tempfile.TemporaryDirectory() as root:
            before = sources.word_pools("train", sources.MORE_VOICES_FROM - 1, root)
            after = sources.word_pools("train", sources.MORE_VOICES_FROM, root)
            test = sources.word_pools("test", sources.MORE_VOICES_FROM, root)
            self.assertFalse({p for p, _ in before} & new, "older songs must render as they did")
            self.assertEqual({k: v for k, v in after.items() if k[0] not in new}, before)
            self.assertEqual(test, sources.word_pools("test", sources.MORE_SOURCES_FROM, root))
            if os.path.isdir(sources.GCIN_VOICE) and os.path.exists(sources.ZEROAD_ARCHIVE):
                self.assertEqual({p for p, _ in after} & new, new)
                self.assertIn(("0ad-data", "greek"), after)
                self.assertTrue(all(os.path.exists(f) for f in after[("0ad-data", "greek")]))
                self.assertEqual(sources.missing("train", sources.MORE_VOICES_FROM),
                                 [p for p in sources.missing("train", sources.MORE_VOICES_FROM - 1)])

    @unittest.skipUnless(os.path.exists("/usr/share/games/0ad/mods/public/public.zip"), "0ad-data not installed")
    def test_voices_unpacked_by_a_racing_process_are_taken_as_they_are(self):
        from models.data import sources
        with tempfile.TemporaryDirectory() as root:
            first = sources.zeroad_voices(root)
            isdir = os.path.isdir
            seen = []

            def late(path):  # this process looks before the other has renamed its copy into place
                if path.endswith("0ad-data") and not seen:
                    seen.append(path)
                    return False
                return isdir(path)
            with mock.patch.object(sources.os.path, "isdir", late):
                again = sources.zeroad_voices(root)
            self.assertTrue(seen)
            self.assertEqual(again, first)
            self.assertEqual(sorted(os.listdir(os.path.join(root, "voices"))), ["0ad-data"])  # no copy left over

    def _realsing_sources(self, tmp):
        """Sung-alone stand-ins (notes with rests) and a held-out music track, at fixed seeds."""
        import soundfile as sf
        from models.data import music
        rng = np.random.default_rng(11)
        t = np.arange(int(4.0 * 22050)) / 22050
        for i, name in enumerate(["choir", "v0", "v1", "v2", "b1", "b2", "b3"]):
            note = np.sin(2 * np.pi * (220 + 30 * i) * t) * (np.sin(2 * np.pi * 0.5 * t) > 0)
            sf.write(os.path.join(tmp, name + ".ogg"), 0.3 * note, 22050)
        root = os.path.join(tmp, "data")
        pkg = sorted(music.VALID_PACKAGES)[0]
        os.makedirs(os.path.join(root, "music", pkg))
        acc = rng.standard_normal((30 * 44100, 2)) * 0.05
        sf.write(os.path.join(root, "music", pkg, "t.wav"), acc, 44100, subtype="PCM_16")
        with open(os.path.join(root, "music", "index.json"), "w") as f:
            json.dump({f"{pkg}/t": {"package": pkg, "duration_s": 30.0, "vocals_db": -20.0, "used": True}}, f)
        return root

    def test_real_singing_set_is_an_exact_deterministic_mix_and_scored_as_the_benchmark(self):
        import soundfile as sf
        from models.data import realsing
        with tempfile.TemporaryDirectory() as tmp:
            src = self._realsing_sources(tmp)
            other = os.path.join(tmp, "again")
            shutil.copytree(src, other)
            with mock.patch.object(realsing, "PERFORMOUS_CHOIR", os.path.join(tmp, "choir.ogg")), \
                    mock.patch.object(realsing, "FILLETS_VIKING", os.path.join(tmp, "{}.ogg")), \
                    contextlib.redirect_stdout(io.StringIO()):
                written = realsing.build(src)
                self.assertEqual(realsing.build(src), [], "a complete set is written once")
                realsing.build(other)
            self.assertEqual(written, [f"{e}_{k}" for e in ("choir_0", "choir_1", "choir_2", "choir_3", "solo_v", "solo_b")
                                       for k in range(realsing.MIXES)])
            loaded = realsing.load(src)
            for name, meta, mix, vocals, inst in loaded:
                self.assertTrue(np.array_equal(mix, vocals + inst), name)  # the exact integer sum
                self.assertLessEqual(realsing.LEVEL_DB[0], meta["level_db"], name)
                self.assertLessEqual(meta["level_db"], realsing.LEVEL_DB[1], name)
                for f in ("vocals", "instrumental", "mixture"):
                    a, _ = sf.read(os.path.join(src, "realsing", name, f + ".wav"), dtype="int16")
                    b, _ = sf.read(os.path.join(other, "realsing", name, f + ".wav"), dtype="int16")
                    self.assertTrue(np.array_equal(a, b), f"{name}/{f} differs between two builds")
            # The mixture as the estimate scores the floor (gap 0); the true voice scores far
            # above the ceilings' SDR; both as eval_core computes them.
            floor = realsing.score(lambda mix: {"vocals": mix}, songs_loaded=loaded)
            name, meta, mix, vocals, inst = loaded[0]
            self.assertAlmostEqual(floor["per_song"][name]["vocals"], eval_core.sdr(vocals, mix), places=3)
            self.assertAlmostEqual(floor["vocals"]["gap_ratio"], 0.0, places=6)
            truth = {n: v for n, _, _, v, _ in loaded}
            perfect = realsing.score(lambda mix: {"vocals": next(v for n, _, m, v, _ in loaded if m is mix)},
                                     songs_loaded=loaded)
            self.assertGreater(perfect["vocals"]["gap_ratio"], 1.0)
            self.assertGreater(perfect["instrumental"]["gap_psa"], 1.0)  # mixture minus the vocals
            self.assertEqual(set(perfect["by_voice"]), {"choir", "solo"})
            self.assertEqual(len(truth), perfect["vocals"]["songs"])
        with tempfile.TemporaryDirectory() as empty:
            self.assertIsNone(realsing.score(lambda mix: {"vocals": mix}, empty))

    def test_benchmark_scores_real_singing_through_the_library(self):
        import subprocess
        import sys

        import stemforge  # importable through the models package
        from models.data import realsing
        try:
            stemforge.library_path()
        except stemforge.Error:
            self.skipTest("no libstemforge built")
        with tempfile.TemporaryDirectory() as tmp:
            root = self._realsing_sources(tmp)
            with mock.patch.object(realsing, "PERFORMOUS_CHOIR", os.path.join(tmp, "choir.ogg")), \
                    mock.patch.object(realsing, "FILLETS_VIKING", os.path.join(tmp, "{}.ogg")), \
                    contextlib.redirect_stdout(io.StringIO()):
                realsing.build(root)
            models = os.path.join(tmp, "models")
            subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fixtures", "make_models.py"), models,
                            "identity"], check=True)
            out = os.path.join(tmp, "out")
            run = subprocess.run([os.path.join(ROOT, "scripts", "eval-quality"), "--models", models,
                                  "--split", "realsing", "--data", root, "--jobs", "1", "--out", out],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("solo vocals", run.stdout)
            with open(os.path.join(out, "quality-realsing.json")) as f:
                got = json.load(f)["realsing"]
        # Identity models give the mixture as the vocals: the floor, gap closed 0 (but for the
        # few samples at either end that the library's overlap-add leaves silent).
        self.assertLess(abs(got["vocals"]["sdr"] - got["vocals"]["mix"]), 0.05)
        self.assertLess(abs(got["vocals"]["gap_ratio"]), 0.01)
        self.assertEqual(got["vocals"]["songs"], 6 * realsing.MIXES)


@unittest.skipUnless(HAVE_SOUNDS, "sound packages not installed (scripts/setup --training)")
class RenderTest(unittest.TestCase):
    def test_song_is_exact_sum_and_deterministic(self):
        from models.data import render
        import soundfile as sf
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "valid"))
            cached = os.path.join(render.data_root(), "words-index.json")
            if os.path.exists(cached):  # else it is built here, which takes a minute
                shutil.copy(cached, root)
            if shutil.which("stk-demo") and shutil.which("faketime"):
                with tempfile.TemporaryDirectory() as work:  # renderer 7: parts on STK's instruments
                    _, ints, mix, meta = render.render_song("train", render.VERSION7_FROM + 3, root, work)
                self.assertTrue(meta["sources"]["stk"])
                self.assertTrue(np.array_equal(sum(ints.values()), mix))
                with tempfile.TemporaryDirectory() as work:  # renderer 8: a kit of several kits' pieces
                    _, ints, mix, meta = render.render_song("train", render.VERSION8_FROM + 1, root, work)
                drums = meta["sources"]["drums"]
                self.assertTrue(drums["assembled"], drums)
                self.assertGreater(len({n.split(": ")[0] for n in drums["pieces"].values() if n}), 1, drums)
                self.assertTrue(np.array_equal(sum(ints.values()), mix))
                with tempfile.TemporaryDirectory() as work:  # renderer 9: a synthesised kit
                    _, ints, mix, meta = render.render_song("train", render.VERSION9_FROM + 13, root, work)
                self.assertEqual(meta["sources"]["drums"]["kind"], "synth", meta["sources"]["drums"])
                self.assertTrue(np.any(ints["drums"]))
                self.assertTrue(np.array_equal(sum(ints.values()), mix))
                with tempfile.TemporaryDirectory() as work:  # renderer 10: a voice with its formants moved
                    _, ints, mix, meta = render.render_song("train", render.VERSION10_FROM + 3, root, work)
                self.assertTrue(any(f.get("formants") for f in meta["fx"]["vocals"]), meta["fx"]["vocals"])
                self.assertTrue(np.any(ints["vocals"]))
                self.assertTrue(np.array_equal(sum(ints.values()), mix))
                from models.data import sources
                if not sources.missing("train", render.VERSION11_FROM):
                    with tempfile.TemporaryDirectory() as work:  # renderer 11: words of a new speaker
                        _, ints, mix, meta = render.render_song("train", render.VERSION11_FROM + 13, root, work)
                    self.assertEqual(meta["sources"]["vocals"]["words"], "gcin-voice/zh_5", meta["sources"]["vocals"])
                    self.assertTrue(np.any(ints["vocals"]))
                    self.assertTrue(np.array_equal(sum(ints.values()), mix))
            songs = []
            for attempt in range(2):
                with tempfile.TemporaryDirectory() as work:
                    sid, ints, mix, meta = render.render_song("valid", 3, root, work)
                songs.append((ints, mix))
            ints, mix = songs[0]
            for s in render.STEMS:
                self.assertTrue(np.array_equal(ints[s], songs[1][0][s]), f"{s} differs between two renders")
                self.assertEqual(ints[s].shape, mix.shape)
            self.assertTrue(np.array_equal(sum(ints.values()), mix))
            self.assertLessEqual(int(np.abs(mix).max()), 32767)
            self.assertTrue(all(np.any(ints[s]) for s in render.STEMS), "a valid song has all stems")
            self.assertTrue(20 <= meta["duration_s"] <= 60, meta["duration_s"])
            d = os.path.join(root, "valid", sid)
            render.write_song(d, ints, mix, meta)
            self.assertTrue(render.song_complete("valid", d))
            m, sr = sf.read(os.path.join(d, "mixture.wav"), dtype="int16")
            info = sf.info(os.path.join(d, "vocals.wav"))
            self.assertEqual((sr, info.channels, info.subtype), (44100, 2, "PCM_16"))
            self.assertTrue(np.array_equal(m.astype(np.int32), mix))
            # A training song keeps no mixture (the trainer sums the stems) and is complete
            # without it; a benchmark song without its mixture is not.
            t = os.path.join(root, "train", sid)
            render.write_song(t, ints, mix, dict(meta, split="train"))
            self.assertEqual(sorted(os.listdir(t)), sorted(render.song_files("train")))
            self.assertTrue(render.song_complete("train", t))
            os.remove(os.path.join(d, "mixture.wav"))
            self.assertFalse(render.song_complete("valid", d))


class StoredSongTest(unittest.TestCase):
    def test_flac_stems_read_as_the_wav_ones_after_compression(self):
        """A song kept as WAV, then compressed: the trainer reads the same samples, at the
        song's edges too, and a second compression (an interrupted one resumed) is harmless."""
        from models.data import render
        from models.train.common import Song
        rng = np.random.default_rng(5)
        n = 50000
        ints = {s: rng.integers(-30000, 30000, (n, 2)).astype(np.int32) for s in render.STEMS}
        ints["bass"][:20000] = 0  # silence compresses differently from noise
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "train", "train_00001")
            render.write_song(path, ints, sum(ints.values()), {"split": "valid"})
            os.remove(os.path.join(path, "mixture.wav"))
            before = Song(path)
            places = [(-300, 1000), (0, 4096), (12345, 20000), (n - 100, 4096), (n + 10, 50)]
            want = {(s, a, m): before.read(s, a, m) for s in render.STEMS for a, m in places}
            render.compress_train(root, 1)
            render.compress_train(root, 1)
            self.assertEqual(sorted(os.listdir(path)), sorted(render.song_files("train")))
            self.assertTrue(render.song_complete("train", path))
            after = Song(path)
            self.assertEqual(after.n, n)
            for (s, a, m), x in want.items():
                self.assertTrue(np.array_equal(after.read(s, a, m), x), f"{s} at {a}")
            # When libsndfile cannot seek in a FLAC file, the frames come by decoding,
            # and no read depends on a seek.
            import soundfile

            def failing_seek(f, frames, whence=soundfile.SEEK_SET):
                raise soundfile.LibsndfileError(0, "Internal psf_fseek() failed.")
            with mock.patch.object(soundfile.SoundFile, "seek", failing_seek):
                for (s, a, m), x in want.items():
                    self.assertTrue(np.array_equal(after.read(s, a, m), x), f"{s} at {a}, no seek")


class SingingTest(unittest.TestCase):
    def test_bent_note_follows_its_pitch_curve(self):
        from models.data import dsp, voice
        from scipy.signal import hilbert
        t = np.arange(3 * dsp.RATE) / dsp.RATE
        tone = np.sin(2 * np.pi * 220 * t)
        for seed in range(3):
            with self.subTest(seed=seed):
                curve = voice.pitch_curve(random.Random(seed), int(1.5 * dsp.RATE))
                y = voice.bend(tone, curve)
                self.assertEqual(len(y), len(curve))
                hz = np.diff(np.unwrap(np.angle(hilbert(y)))) * dsp.RATE / (2 * np.pi)
                want = 220 * 2 ** (curve[:-1] / 12)
                ms10 = np.ones(441) / 441  # both over 10 ms, past the analytic signal's ripple
                cents = 1200 * np.log2(np.convolve(hz, ms10, "valid") / np.convolve(want, ms10, "valid"))
                self.assertLess(np.abs(cents[2000:-2000]).max(), 2.0)
                late = curve[int(0.7 * dsp.RATE):]
                self.assertGreater(late.max() - late.min(), 0.15, "vibrato on a long note")

    @unittest.skipUnless(shutil.which("text2wave"), "festival not installed (scripts/setup --training)")
    def test_every_festival_voice_sings_its_notes(self):
        """Each voice, the high ones written an octave up, sings a held note at the pitch
        festival_shift promises, and a melody too high for a high voice goes an octave down."""
        from models.data import compose, dsp, sources, voice
        low = [compose.Note(0.2, 1.2, 64, 90)]  # E4
        high = [compose.Note(0.2, 1.2, 76, 90)]  # E5: above a high voice's top
        self.assertEqual(voice.festival_shift("lp_diphone", high), 0)
        self.assertEqual(voice.festival_shift("lp_diphone", low), 12)
        for fv in sources.festival_voices("train") + sources.festival_voices("test"):
            with self.subTest(voice=fv), tempfile.TemporaryDirectory() as work:
                y = voice.sing_festival(random.Random(0), low, 100, fv, 2 * dsp.RATE, work)
                seg = y[int(0.5 * dsp.RATE):int(0.5 * dsp.RATE) + 4096]
                self.assertGreater(np.abs(seg).max(), 0.05, "sings")
                want = 440 * 2 ** ((64 + voice.festival_shift(fv, low) - 12 - 69) / 12)
                hz = pitch_near(seg, want)
                self.assertLess(abs(12 * np.log2(hz / want)), 0.5, f"{hz:.0f} Hz, want {want:.0f}")

    @unittest.skipUnless(shutil.which("stk-demo") and shutil.which("faketime"),
                         "stk or faketime not installed (scripts/setup --training)")
    def test_every_stk_instrument_plays_its_notes(self):
        """Each instrument of each role sounds without clipping, the pitched ones at the note's
        pitch (within half a semitone), and a part plays the same twice."""
        from models.data import compose, dsp, stk, synth
        pitch = {"bass": 40, "voice": 57}  # E2 and A3; the other roles C4
        for role, names in stk.INSTRUMENTS.items():
            for name in names:
                with self.subTest(role=role, instrument=name), tempfile.TemporaryDirectory() as work:
                    p = pitch.get(role, 60)
                    part = synth.Part(role, [compose.Note(0.1, 1.0, p, 100)], hits=[
                        compose.Hit(t, r, 0.8) for t, r in ((0.1, "kick"), (0.6, "snare"))] if role == "drums" else None)
                    y = stk.render(random.Random(1), part, name, 1.5, work)[:, 0]
                    self.assertEqual(len(y), int(round((1.5 + synth.GAP) * dsp.RATE)))
                    self.assertGreater(np.abs(y).max(), 0.01, "sounds")
                    self.assertLessEqual(np.abs(y).max(), stk.PEAK)
                    if name in stk.PITCHED:
                        seg = y[int(0.4 * dsp.RATE):int(0.4 * dsp.RATE) + 8192]
                        want = 440 * 2 ** ((p - 69) / 12)
                        hz = pitch_near(seg, want)
                        self.assertLess(abs(12 * np.log2(hz / want)), 0.5, f"{hz:.0f} Hz, want {want:.0f}")
        with tempfile.TemporaryDirectory() as work:
            notes = [compose.Note(0.1 + 0.3 * k, 0.25, 57 + k, 90) for k in range(4)]
            a, b = (stk.render(random.Random(2), synth.Part("voice", notes), "VoicForm", 1.5, work) for _ in range(2))
        self.assertTrue(np.array_equal(a, b))

    @unittest.skipUnless(shutil.which("rubberband"), "rubberband not installed (scripts/setup --training)")
    def test_spoken_glide_is_sung_level(self):
        from models.data import dsp, voice
        t = np.arange(int(0.6 * dsp.RATE)) / dsp.RATE
        hz = 220 * 2 ** (-5 / 12 * t / t[-1])  # a spoken fall of five semitones
        phase = 2 * np.pi * np.cumsum(hz) / dsp.RATE
        word = sum(np.sin(k * phase) / k for k in range(1, 8)) * np.hanning(len(t)) ** 0.2
        f0 = dsp.f0_midi(word)
        with tempfile.TemporaryDirectory() as work:
            for pitchmap, spread in ((voice.level_map(word, f0), (0, 0.6)), (None, (3, 6))):
                with self.subTest(level=pitchmap is not None):
                    y = voice._rubberband(word, 2.0, work, pitchmap=pitchmap)
                    pitches = [p for _, p in dsp.f0_track(y)][2:-2]
                    self.assertGreater(len(pitches), 10)
                    self.assertLess(abs(np.median(pitches) - f0 - 2), 0.5)
                    self.assertTrue(spread[0] <= max(pitches) - min(pitches) <= spread[1], pitches)

    @unittest.skipUnless(shutil.which("rubberband"), "rubberband not installed (scripts/setup --training)")
    def test_held_note_keeps_its_consonants(self):
        from models.data import dsp, voice
        rng = np.random.default_rng(1)
        consonant = 0.05 * rng.standard_normal(int(0.08 * dsp.RATE))
        vowel = 0.8 * np.sin(2 * np.pi * 200 * np.arange(int(0.3 * dsp.RATE)) / dsp.RATE)
        word = np.concatenate([consonant, vowel, consonant])
        a, b = voice.vowel_span(word)
        self.assertLess(abs(a - len(consonant)), 512)
        self.assertLess(abs(b - len(consonant) - len(vowel)), 512)
        with tempfile.TemporaryDirectory() as work:
            for hold, onset in ((True, 0.08), (False, 0.08 * 1.2 / 0.46)):
                with self.subTest(hold=hold):
                    timemap = voice.vowel_map(word, 1.2) if hold else None
                    y = voice._rubberband(word, 0.0, work, duration=1.2, timemap=timemap)
                    start, end = voice.vowel_span(y)
                    self.assertLess(abs(start / dsp.RATE - onset), 0.03)
                    self.assertLess(abs((len(y) - end) / dsp.RATE - onset), 0.03)

    @unittest.skipUnless(shutil.which("rubberband"), "rubberband not installed (scripts/setup --training)")
    def test_moved_formants_keep_pitch_and_length(self):
        from models.data import dsp, voice
        # a vowel: the harmonics of 220 Hz under formants at 700 and 1,200 Hz, stereo
        n = int(1.5 * dsp.RATE)
        t = np.arange(n) / dsp.RATE
        envelope = lambda hz: np.exp(-((hz - 700) / 150) ** 2) + 0.7 * np.exp(-((hz - 1200) / 150) ** 2)
        vowel = sum(envelope(220 * k) * np.sin(2 * np.pi * 220 * k * t) for k in range(1, 14))
        x = np.stack([vowel, 0.5 * vowel], 1) / np.abs(vowel).max()

        def formant(y):  # the centre of the power between 200 and 3,000 Hz
            power = np.abs(np.fft.rfft(y[n // 4:3 * n // 4, 0] * np.hanning(n // 2))) ** 2
            hz = np.fft.rfftfreq(n // 2, 1 / dsp.RATE)
            band = (hz > 200) & (hz < 3000)
            return np.sum(hz[band] * power[band]) / np.sum(power[band])
        with tempfile.TemporaryDirectory() as work:
            for semitones in (-3.0, 3.0):
                with self.subTest(semitones=semitones):
                    y = voice.shift_formants(x, semitones, work)
                    self.assertEqual(y.shape, x.shape)
                    hz = pitch_near(y[n // 4:n // 4 + 4096, 0], 220.0)
                    self.assertLess(abs(12 * np.log2(hz / 220.0)), 0.3, hz)
                    self.assertAlmostEqual(np.abs(y[:, 1]).max() / np.abs(y[:, 0]).max(), 0.5, delta=0.05)
                    moved = 12 * np.log2(formant(y) / formant(x))
                    self.assertLess(abs(moved - semitones), 1.0, (formant(x), formant(y)))
            self.assertIs(voice.shift_formants(x, 0.0, work), x)


@unittest.skipUnless(shutil.which("lv2file") and os.path.isdir("/usr/lib/lv2/gx_bossds1.lv2"),
                     "Guitarix or lv2file not installed (scripts/setup --training)")
class AmpTest(unittest.TestCase):
    def test_every_model_drives_a_guitar_note(self):
        from models.data import dsp
        t = np.arange(dsp.RATE) / dsp.RATE
        mono = 0.5 * np.sin(2 * np.pi * 196 * t) * np.exp(-3 * t)
        note = dsp.stereo(mono)
        above = np.fft.rfftfreq(len(t), 1 / dsp.RATE) > 500

        def harmonics(y):  # share of the energy above the second harmonic
            a = np.abs(np.fft.rfft(y)) ** 2
            return a[above].sum() / a.sum()
        with tempfile.TemporaryDirectory() as work:
            for name, controls in {**dsp.PEDALS, **dsp.PREAMPS}.items():
                with self.subTest(name):
                    y = dsp.lv2(name, {k: hi for k, (lo, hi) in controls.items()}, mono, work)
                    self.assertEqual(y.shape, (len(t),))
                    self.assertGreater(harmonics(y), 20 * harmonics(mono))
            first, _ = dsp.amp(random.Random(7), note, work)
            again, _ = dsp.amp(random.Random(7), note, work)
            self.assertEqual(first.shape, note.shape)
            self.assertTrue(np.array_equal(first, again), "the same draw, the same sound")
            self.assertAlmostEqual(np.abs(first).max(), np.abs(note).max())


class SynthKitTest(unittest.TestCase):
    def test_kits_play_their_roles_in_their_bands_and_repeat_from_a_seed(self):
        from models.data import drumsynth, dsp

        def median_hz(x):  # the frequency below which half of the energy lies
            a = np.abs(np.fft.rfft(x[:, 0])) ** 2
            return np.fft.rfftfreq(len(x), 1 / dsp.RATE)[np.searchsorted(np.cumsum(a) / a.sum(), 0.5)]
        for seed in range(6):
            kit = drumsynth.SynthKit(seed)
            with self.subTest(seed=seed):
                self.assertLess(median_hz(kit.sample("kick")), 150)
                self.assertLess(median_hz(kit.sample("tom_low")), 400)
                self.assertGreater(median_hz(kit.sample("hat")), 3000)
                self.assertGreater(median_hz(kit.sample("crash")), 2000)
                self.assertLess(median_hz(kit.sample("kick", tune=-3.0)), median_hz(kit.sample("kick", tune=3.0)))
        first = drumsynth.loop(random.Random(5), 3 * dsp.RATE)
        self.assertEqual(first.shape, (3 * dsp.RATE, 2))
        self.assertTrue(np.isfinite(first).all() and np.abs(first).max() > 0.1)
        self.assertTrue(np.array_equal(first, drumsynth.loop(random.Random(5), 3 * dsp.RATE)))
        self.assertFalse(np.array_equal(first, drumsynth.loop(random.Random(6), 3 * dsp.RATE)))


if __name__ == "__main__":
    unittest.main()
