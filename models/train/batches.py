"""Training batches built on the fly from the rendered stems.

An item is one chunk of CHUNK_SAMPLES stereo samples (the 100 frames a model sees). Half of
a batch takes all four stems from one song at one place, so the mixture is a real song; the
other half takes every stem from a song and place of its own, so the network learns each
stem without leaning on how the renderer combined them. Each stem gets its own gain
(+-5 dB) and a random channel swap; a whole item may be sped up or slowed down (pitch and
tempo together, by resampling), have its target or another stem silenced, end early as the
last chunk of a song does, and get a random overall level.
"""
import queue
import random
import threading

import numpy as np
import scipy.fft
import torch
from scipy.signal import lfilter, resample_poly

from models.data import drumsynth
from models.train.common import BINS, CHUNK_SAMPLES, FRAMES, HOP, N_FFT, SAMPLE_RATE, STEMS, Song, wav_data

DRUMS = STEMS.index("drums")
BELL_DB = 6.0  # the equalisers' bell gains, +-dB (eq_gains)
GAIN_DB = 5.0  # each stem's own gain in an item, +-dB
_window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float32)


def magnitudes(x):
    """|STFT| of x [m, CHUNK_SAMPLES] as [m, BINS, FRAMES]: the framing of common.stft, in
    numpy so that it can run in a helper thread beside the training step."""
    frames = np.lib.stride_tricks.sliding_window_view(x, N_FFT, axis=-1)[:, ::HOP]
    spec = scipy.fft.rfft(frames * _window, axis=-1, overwrite_x=True)
    parts = spec.view(np.float32)
    parts *= parts
    mag = np.sqrt(parts[..., 0::2] + parts[..., 1::2])
    return np.ascontiguousarray(mag.transpose(0, 2, 1))

# Speed changes as resampling ratios up/down: 0.84 ... 1.2 times the length.
SPEEDS = [(5, 6), (7, 8), (9, 10), (19, 20), (20, 19), (10, 9), (8, 7), (6, 5)]


class Batcher:
    def __init__(self, songs, stem, seed, batch=16, p_speed=0.3, p_drop_target=0.08,
                 p_drop_other=0.1, p_end=0.05, p_only_other=0.0, vocals_gain_db=GAIN_DB):
        self.songs = songs
        self.target = STEMS.index(stem)
        self.seed = seed
        self._rng = np.random.default_rng(seed)
        self._local = threading.local()
        self.batch = batch
        self.p_speed = p_speed
        self.p_drop_target = p_drop_target
        self.p_drop_other = p_drop_other
        self.p_end = p_end
        self.p_only_other = p_only_other
        self.vocals_gain_db = vocals_gain_db

    @property
    def rng(self):
        """The generator of the calling thread: each batch-building thread has its own."""
        return getattr(self._local, "rng", self._rng)

    def _place(self, song, length):
        if song.n <= length:
            return 0
        return int(self.rng.integers(0, song.n - length + 1))

    def _pick(self, length, stem=None, tries=6):
        """A song and a start; with `stem`, preferably a place where that stem is audible
        (the songs have sections without it; silent targets come from p_drop_target)."""
        for _ in range(tries):
            song = self.songs[self.rng.integers(len(self.songs))]
            start = self._place(song, length)
            if stem is None:
                break
            probe = song.read(stem, start, length)[:, ::64]
            if float(np.mean(probe ** 2)) > 1e-8:  # about -70 dBFS
                break
        return song, start

    def _length(self):
        """The samples to read for one item and its resampling ratio: sped up or slowed down
        in p_speed of the items (None: as it is)."""
        if self.rng.random() < self.p_speed:
            ratio = SPEEDS[self.rng.integers(len(SPEEDS))]
            return int(np.ceil(CHUNK_SAMPLES * ratio[1] / ratio[0])) + 16, ratio
        return CHUNK_SAMPLES, None

    def _read(self, length, coherent, audible):
        """[4, 2, length]: the four stems, each at its own gain (+-GAIN_DB dB, the vocals
        +-vocals_gain_db) and reversed in half of the items; from one place of one song where
        the stem audible(None) sounds when coherent, else each from a place of its own where
        audible(stem) sounds (None: any)."""
        stems = np.empty((4, 2, length), dtype=np.float32)
        if coherent:
            song, start = self._pick(length, audible(None))
        for i, name in enumerate(STEMS):
            if not coherent:
                song, start = self._pick(length, audible(name))
            a = song.read(name, start, length)
            db = self.vocals_gain_db if name == "vocals" else GAIN_DB
            a *= 10.0 ** (self.rng.uniform(-db, db) / 20.0)
            stems[i] = a[::-1] if self.rng.random() < 0.5 else a
        return stems

    @staticmethod
    def _resampled(stems, ratio):
        if ratio is None:
            return stems
        stems = resample_poly(stems, ratio[0], ratio[1], axis=-1)[..., :CHUNK_SAMPLES]
        return np.ascontiguousarray(stems, dtype=np.float32)

    def _finish(self, stems):
        """The last draws of an item: the 'other' stem alone in p_only_other of the items (as
        an isolated guitar track), an early end in p_end; gives the gain that brings the
        mixture to a random level, or None when nothing is audible (the next draw replaces
        the item)."""
        if self.rng.random() < self.p_only_other:
            stems[[i for i, s in enumerate(STEMS) if s != "other"]] = 0.0
        if self.rng.random() < self.p_end:
            stems[..., int(self.rng.integers(N_FFT, CHUNK_SAMPLES)):] = 0.0
        peak = float(np.abs(stems.sum(0)).max())
        if peak < 1e-4:
            return None
        level = 10.0 ** (self.rng.uniform(-15.0, 0.0) / 20.0) / peak * self.rng.uniform(0.5, 1.0)
        return min(level, 0.999 / peak)

    def item(self, coherent):
        length, ratio = self._length()
        target = STEMS[self.target]
        stems = self._resampled(self._read(length, coherent, lambda s: target if s in (None, target) else None),
                                ratio)
        if self.rng.random() < self.p_drop_target:
            stems[self.target] = 0.0
        for i in range(4):
            if i != self.target and self.rng.random() < self.p_drop_other:
                stems[i] = 0.0
        level = self._finish(stems)
        if level is None:
            return None
        return stems.sum(0) * level, stems[self.target] * level

    def make(self):
        """(mixture magnitudes, target magnitudes), each [batch, 2, BINS, FRAMES]."""
        mixes, targets = [], []
        while len(mixes) < self.batch:
            got = self.item(coherent=len(mixes) < self.batch // 2)
            if got is not None:
                mixes.append(got[0])
                targets.append(got[1])
        x = np.stack(mixes + targets).reshape(-1, CHUNK_SAMPLES)
        mag = torch.from_numpy(magnitudes(x)).reshape(2 * self.batch, 2, BINS, FRAMES)
        return mag[:self.batch], mag[self.batch:]

    def start(self, depth=4, workers=2):
        """Builds batches in `workers` helper threads from now on; next() takes them as they
        come. Reading the stems waits on the disk and numpy lets go of the interpreter lock
        while it copies and transforms, so two threads keep a training step fed where one
        could not."""
        self.queue = queue.Queue(maxsize=depth)
        self._stopping = threading.Event()

        def work(index):
            self._local.rng = np.random.default_rng([self.seed, index])
            while not self._stopping.is_set():
                try:
                    batch = self.make()
                except Exception as e:  # handed to next(): a thread gone quietly would hang it
                    batch = e
                while not self._stopping.is_set():
                    try:
                        self.queue.put(batch, timeout=0.5)
                        break
                    except queue.Full:
                        pass
                if isinstance(batch, Exception):
                    return

        self._threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(workers)]
        for t in self._threads:
            t.start()

    def stop(self):
        """Ends the building threads and waits for them: a thread left running in torch
        when the interpreter exits aborts the process, and a finished training would end
        with status 134."""
        if getattr(self, "queue", None) is None:
            return
        self._stopping.set()
        for t in self._threads:
            t.join()

    def next(self):
        if getattr(self, "queue", None) is None:
            return self.make()
        batch = self.queue.get()
        if isinstance(batch, Exception):
            raise batch
        return batch


def spectra(x):
    """Complex STFT of x [m, CHUNK_SAMPLES] as complex64 [m, BINS, FRAMES] (common.stft's
    framing, in numpy for the helper threads)."""
    frames = np.lib.stride_tricks.sliding_window_view(x, N_FFT, axis=-1)[:, ::HOP]
    spec = scipy.fft.rfft(frames * _window, axis=-1)
    return np.ascontiguousarray(spec.astype(np.complex64).transpose(0, 2, 1))


def eq_gains(rng, n, bell_db=BELL_DB):
    """n random equalisers as gains per bin [n, BINS]: a tilt of up to 1.5 dB per octave
    about 1 kHz and two bell curves of +-bell_db, 0.3 to 1.5 octaves wide, centred between
    40 Hz and 12 kHz; at most +-2 bell_db in all. They stand for the rooms, microphones and
    mixing of kits and instruments the renderer never made."""
    octaves = np.log2(np.maximum(np.arange(BINS) * SAMPLE_RATE / N_FFT, 20.0) / 1000.0)
    db = rng.uniform(-1.5, 1.5, (n, 1)) * octaves
    for _ in range(2):
        centre = rng.uniform(np.log2(40 / 1000.0), np.log2(12000 / 1000.0), (n, 1))
        width = rng.uniform(0.3, 1.5, (n, 1))
        db += rng.uniform(-bell_db, bell_db, (n, 1)) * np.exp(-0.5 * ((octaves - centre) / width) ** 2)
    return (10.0 ** (np.clip(db, -2.0 * bell_db, 2.0 * bell_db) / 20.0)).astype(np.float32)


def dynamics(rng, x):
    """x [2, n] through a drum bus of its own: a compressor (an RMS detector of 2-20 ms, a
    threshold 6-24 dB below the loudest level, ratio 2-10) and tape-like saturation (tanh,
    0-12 dB of drive over the peak), at the RMS it came in. It stands for the recorded,
    squashed and driven drums of real songs and breaks, which the renderer's kits are not."""
    power = (x.astype(np.float64) ** 2).mean(0)
    before = float(np.sqrt(power.mean()))
    if before < 1e-6:
        return x
    a = np.exp(-1.0 / (rng.uniform(0.002, 0.02) * SAMPLE_RATE))
    env = np.sqrt(np.maximum(lfilter([1.0 - a], [1.0, -a], power), 1e-20))
    threshold = env.max() * 10.0 ** (-rng.uniform(6.0, 24.0) / 20.0)
    y = x * np.minimum(1.0, (env / threshold) ** (1.0 / rng.uniform(2.0, 10.0) - 1.0))
    peak = float(np.abs(y).max())
    drive = 10.0 ** (rng.uniform(0.0, 12.0) / 20.0)
    y = np.tanh(y * (drive / peak)) * (peak / drive)
    after = float(np.sqrt((y ** 2).mean()))
    return (y * (before / max(after, 1e-12))).astype(np.float32)


class Recording(Song):
    """One 16-bit stereo WAV read like a song's stem: read(None, start, length)."""

    def __init__(self, path):
        self.path = path
        self.name = path
        offset, self.n = wav_data(path)
        self.files = {None: path}
        self.offsets = {None: offset}


class JointBatcher(Batcher):
    """Batches for the shared network: every item carries all four stems.

    Half of a batch takes the four stems from one song at one place (where a stem drawn at
    random is audible), the other half each stem from a song and place of its own (where
    that stem is audible). Gains, channel swaps, speed changes, early ends and the level
    are as in Batcher; each stem is silenced in `p_drop[stem]` of the items, and in
    `p_only_other` only the 'other' stem is left (an isolated guitar or keys track, which
    the vocals, bass and drums outputs must leave alone).

    In `p_music` of the items the accompaniment is a real recording (`music`, a list of
    Recording: game soundtracks without singing) under the vocals of a rendered song, at
    3 dB below to 9 dB above the voice; its stems are unknown, so such an item's slot of
    'other' holds the whole accompaniment and the other two slots are empty. In `p_eq` of
    the items each stem passes through an equaliser of its own (eq_gains; the mixture is
    their sum, kept at its energy), with bells of +-`drums_bell_db` on the drums; in
    `p_dynamics` the drums pass through a compressor and saturation of their own (dynamics),
    in `p_two_kits` a second song's drums from a place of their own join them (two kits
    at once, as no rendered song plays them), and in `p_synth_kits` a loop on a synthesised
    kit (drumsynth.loop) takes their place, 6 dB below to 3 dB above the rest. make() gives
    the mixture's magnitudes [B, 2, BINS, FRAMES], the phase-sensitive targets of the four
    stems [B, 4, 2, BINS, FRAMES] (with target="magnitude" their magnitudes |S| instead)
    and which items have a real accompaniment [B]."""

    def __init__(self, songs, seed, batch=16, p_speed=0.3, p_drop=None, p_end=0.05, p_only_other=0.1,
                 music=(), p_music=0.0, target="psa", p_eq=0.0, p_dynamics=0.0, drums_bell_db=BELL_DB,
                 p_two_kits=0.0, p_synth_kits=0.0, vocals_gain_db=GAIN_DB):
        super().__init__(songs, STEMS[0], seed, batch=batch, p_speed=p_speed, p_end=p_end,
                         p_only_other=p_only_other, vocals_gain_db=vocals_gain_db)
        self.p_drop = dict({s: 0.1 for s in STEMS}, **(p_drop or {}))
        self.music = list(music)
        self.p_music = p_music if self.music else 0.0
        self.target = target
        self.p_eq = p_eq
        self.p_dynamics = p_dynamics
        self.drums_bell_db = drums_bell_db
        self.p_two_kits = p_two_kits
        self.p_synth_kits = p_synth_kits

    def music_item(self, length):
        """[4, 2, length]: rendered vocals over a real accompaniment in the 'other' slot."""
        rng = self.rng
        stems = np.zeros((4, 2, length), dtype=np.float32)
        song, start = self._pick(length, "vocals")
        voice = song.read("vocals", start, length)
        for _ in range(6):
            rec = self.music[rng.integers(len(self.music))]
            acc = rec.read(None, self._place(rec, length), length)
            if float(np.mean(acc[:, ::64] ** 2)) > 1e-8:
                break
        v_rms = float(np.sqrt(np.mean(voice ** 2)))
        a_rms = float(np.sqrt(np.mean(acc ** 2)))
        if v_rms > 1e-5 and a_rms > 1e-5:
            acc *= v_rms / a_rms * 10.0 ** (rng.uniform(-3.0, 9.0) / 20.0)
        stems[0] = voice[::-1] if rng.random() < 0.5 else voice
        stems[1] = acc[::-1] if rng.random() < 0.5 else acc
        return stems

    def item(self, coherent):
        length, ratio = self._length()
        real = self.rng.random() < self.p_music
        if real:
            stems = self.music_item(length)
        else:
            first = STEMS[int(self.rng.integers(4))] if coherent else None
            stems = self._read(length, coherent, lambda s: first if s is None else s)
        if not real and self.p_two_kits and self.rng.random() < self.p_two_kits:
            song, start = self._pick(length, "drums")
            stems[DRUMS] += song.read("drums", start, length) * 10.0 ** (self.rng.uniform(-GAIN_DB, GAIN_DB) / 20.0)
        if not real and self.p_synth_kits and self.rng.random() < self.p_synth_kits:
            loop = drumsynth.loop(random.Random(int(self.rng.integers(2 ** 32))), length).T
            rest = float(np.sqrt(np.mean(np.delete(stems, DRUMS, 0).sum(0) ** 2)))
            level = max(rest, 1e-3) * 10.0 ** (self.rng.uniform(-6.0, 3.0) / 20.0)
            stems[DRUMS] = loop * (level / max(float(np.sqrt(np.mean(loop ** 2))), 1e-9))
        stems = self._resampled(stems, ratio)
        if self.p_dynamics and self.rng.random() < self.p_dynamics:
            stems[DRUMS] = dynamics(self.rng, stems[DRUMS])
        for i, name in enumerate(STEMS):
            if self.rng.random() < self.p_drop[name] and not (real and name != "vocals"):
                stems[i] = 0.0
        level = self._finish(stems)
        return None if level is None else (stems * level, real)

    def make(self):
        items, real = [], []
        while len(items) < self.batch:
            got = self.item(coherent=len(items) < self.batch // 2)
            if got is not None:
                items.append(got[0])
                real.append(got[1])
        x = np.stack(items)  # [B, 4, 2, samples]
        s = spectra(x.reshape(-1, CHUNK_SAMPLES)).reshape(self.batch, 4, 2, BINS, FRAMES)
        eq = np.flatnonzero(self.rng.random(self.batch) < self.p_eq)
        if len(eq):
            plain = s[eq]
            gains = eq_gains(self.rng, len(eq) * 4).reshape(len(eq), 4, 1, BINS, 1)
            if self.drums_bell_db != BELL_DB:
                gains[:, DRUMS] = eq_gains(self.rng, len(eq), self.drums_bell_db)[:, None, :, None]
            shaped = plain * gains
            before = (np.abs(plain.sum(1)) ** 2).sum(axis=(1, 2, 3))
            after = (np.abs(shaped.sum(1)) ** 2).sum(axis=(1, 2, 3))
            s[eq] = shaped * np.sqrt(before / np.maximum(after, 1e-20)).astype(np.float32)[:, None, None, None, None]
        mix = s.sum(1)
        mag = np.abs(mix)
        if self.target == "magnitude":
            target = np.abs(s)
        else:
            proj = (s * np.conj(mix)[:, None]).real / np.maximum(mag, 1e-12)[:, None]
            target = np.minimum(np.maximum(proj, 0.0), mag[:, None])
        return (torch.from_numpy(mag), torch.from_numpy(np.ascontiguousarray(target, dtype=np.float32)),
                torch.tensor(real))
