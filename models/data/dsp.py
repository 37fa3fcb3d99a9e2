"""Audio helpers for the renderer: reading, resampling, panning, EQ, reverb and drive.

Signals are float64 numpy arrays of shape (frames, 2) at 44,100 Hz unless said otherwise.
"""
import math
import os
import subprocess

import numpy as np
import soundfile as sf
from scipy import signal
from stemforge import shared  # importable through the models package (models/__init__.py)

RATE = shared.SAMPLE_RATE


def read(path, rate=RATE):
    """Reads any file soundfile knows (wav, flac, ogg, aiff) as float (frames, channels)."""
    x, sr = sf.read(path, dtype="float64", always_2d=True)
    if sr != rate:
        g = math.gcd(sr, rate)
        x = signal.resample_poly(x, rate // g, sr // g, axis=0)
    return x


def stereo(x):
    if x.ndim == 1:
        x = x[:, None]
    return np.repeat(x, 2, axis=1) if x.shape[1] == 1 else x[:, :2]


def pan(x, position):
    """Constant-power pan of a stereo signal; position -1 (left) .. 1 (right)."""
    a = (position + 1) * math.pi / 4
    return x * np.array([math.cos(a), math.sin(a)]) * math.sqrt(2)


def mix_in(dst, src, at):
    """Adds src into dst starting at frame `at`, clipped to dst's length."""
    if at >= len(dst) or len(src) == 0:
        return
    if at < 0:
        src, at = src[-at:], 0
    n = min(len(src), len(dst) - at)
    dst[at:at + n] += src[:n]


def _biquad(kind, f0, q, gain_db):
    a_ = 10 ** (gain_db / 40)
    w = 2 * math.pi * f0 / RATE
    alpha = math.sin(w) / (2 * q)
    cw = math.cos(w)
    if kind == "peak":
        b = [1 + alpha * a_, -2 * cw, 1 - alpha * a_]
        a = [1 + alpha / a_, -2 * cw, 1 - alpha / a_]
    elif kind == "low":  # low shelf
        sq = 2 * math.sqrt(a_) * alpha
        b = [a_ * ((a_ + 1) - (a_ - 1) * cw + sq), 2 * a_ * ((a_ - 1) - (a_ + 1) * cw),
             a_ * ((a_ + 1) - (a_ - 1) * cw - sq)]
        a = [(a_ + 1) + (a_ - 1) * cw + sq, -2 * ((a_ - 1) + (a_ + 1) * cw), (a_ + 1) + (a_ - 1) * cw - sq]
    else:  # high shelf
        sq = 2 * math.sqrt(a_) * alpha
        b = [a_ * ((a_ + 1) + (a_ - 1) * cw + sq), -2 * a_ * ((a_ - 1) + (a_ + 1) * cw),
             a_ * ((a_ + 1) + (a_ - 1) * cw - sq)]
        a = [(a_ + 1) - (a_ - 1) * cw + sq, 2 * ((a_ - 1) - (a_ + 1) * cw), (a_ + 1) - (a_ - 1) * cw - sq]
    return np.array(b) / a[0], np.array(a) / a[0]


def random_eq(rng, x, amount=1.0):
    """A low shelf, a peak and a high shelf of random gains; returns (signal, description)."""
    bands = [("low", rng.uniform(80, 300), 0.7, rng.uniform(-6, 6) * amount),
             ("peak", math.exp(rng.uniform(math.log(300), math.log(5000))), rng.uniform(0.5, 2),
              rng.uniform(-6, 6) * amount),
             ("high", rng.uniform(3000, 10000), 0.7, rng.uniform(-8, 4) * amount)]
    for kind, f0, q, g in bands:
        b, a = _biquad(kind, f0, q, g)
        x = signal.lfilter(b, a, x, axis=0)
    return x, [[k, round(f, 1), round(g, 2)] for k, f, _, g in bands]


def lowpass(x, f0, order=2):
    sos = signal.butter(order, f0, "low", fs=RATE, output="sos")
    return signal.sosfilt(sos, x, axis=0)


def highpass(x, f0, order=2):
    sos = signal.butter(order, f0, "high", fs=RATE, output="sos")
    return signal.sosfilt(sos, x, axis=0)


def reverb_ir(rng, rt60, predelay=0.01, damp=6000.0):
    """A synthetic stereo room: decorrelated noise under an exponential decay."""
    n = int(RATE * min(4.0, rt60 * 1.2)) + 1
    t = np.arange(n) / RATE
    env = np.exp(-6.9 * t / rt60)
    nr = np.random.default_rng(rng.randrange(2 ** 32))
    ir = nr.standard_normal((n, 2)) * env[:, None]
    ir = lowpass(ir, damp, 1)
    ir /= np.sqrt((ir ** 2).sum(axis=0, keepdims=True)) + 1e-12
    d = int(predelay * RATE)
    return np.concatenate([np.zeros((d, 2)), ir])


def reverb(rng, x, wet, rt60):
    if wet <= 0:
        return x
    ir = reverb_ir(rng, rt60, rng.uniform(0.0, 0.04), rng.uniform(3000, 9000))
    y = signal.fftconvolve(x, ir, axes=0)[:len(x)]
    return x * math.sqrt(1 - wet) + y * math.sqrt(wet)


def overdrive(rng, x, drive_db=None):
    """Guitar-amp style distortion: pre-emphasis, hard gain into an asymmetric clipper, a
    cabinet-like low-pass. Returns (signal, drive in dB)."""
    drive_db = rng.uniform(12, 36) if drive_db is None else drive_db
    peak = np.abs(x).max() + 1e-9
    y = highpass(x / peak, rng.uniform(80, 300), 1)
    y = y * 10 ** (drive_db / 20)
    bias = rng.uniform(0.0, 0.3)
    y = np.tanh(y + bias) - math.tanh(bias)
    if rng.random() < 0.4:
        y = np.tanh(3 * y) / math.tanh(3)
    return cabinet(rng, y) * peak, round(drive_db, 1)


def cabinet(rng, y):
    """A speaker cabinet's response, roughly: a steep low-pass and a resonance."""
    y = lowpass(y, rng.uniform(3500, 7000), 4)
    if rng.random() < 0.5:
        b, a = _biquad("peak", rng.uniform(600, 2500), 1.0, rng.uniform(-6, 6))
        y = signal.lfilter(b, a, y, axis=0)
    return y


# Guitarix's drive pedals and preamps that run on their own (one audio input and output,
# control ports only), each with the range its controls are drawn from. A real amplifier's
# model in place of a clipper: its tone stack, its sag and its many-staged clipping.
GUITARIX = "http://guitarix.sourceforge.net/plugins/"
PEDALS = {
    "gx_bossds1_#_bossds1_": {"DRIVE": (0.3, 1.0), "TONE": (0.2, 0.8)},
    "gx_mxrdist_#_mxrdist_": {"DRIVE": (0.3, 1.0)},
    "gx_muff_#_muff_": {"TONE": (0.2, 0.8)},
    "gx_hornet_#_hornet_": {"FUZZ": (0.3, 1.0), "SUSTAIN": (0.2, 0.8)},
    "gx_fuzzface_#_fuzzface_": {"FUZZ": (0.3, 1.0)},
    "gxts9#ts9sim": {"fslider2_": (0.3, 1.0), "fslider1_": (200, 800)},
    "gx_aclipper_#_aclipper_": {"DRIVE": (0.3, 1.0), "TONE": (0.2, 0.8)},
}
PREAMPS = {
    "gx_jcm800pre_#_jcm800pre_": {"P6v": (0.3, 1.0), "Bass": (0.2, 0.8), "Middle": (0.2, 0.8),
                                  "Treble": (0.2, 0.8)},
    "gxmetal_head#metal_head": {"DRIVE": (0.2, 0.9), "TONE": (0.2, 0.8)},
    "gx_redeye#chump": {"Gain": (0.3, 1.0), "Tone": (0.2, 0.8)},
    "gx_redeye#bigchump": {"Gain": (0.3, 1.0), "Tone": (0.2, 0.8)},
    "gx_studiopre#studiopre": {"volume": (0.3, 1.0), "bass": (0.2, 0.8), "middle": (0.2, 0.8),
                               "treble": (0.2, 0.8)},
}


def amp(rng, x, workdir):
    """A guitar into a drive pedal, a preamp or both (Guitarix's LV2 models, run by lv2file on
    the mono sum at a drawn pickup level), then a cabinet. Returns (signal, the chain)."""
    peak = np.abs(x).max() + 1e-9
    y = highpass(x.mean(axis=1) / peak * rng.uniform(0.2, 0.9), rng.uniform(70, 200), 1)
    r = rng.random()
    tables = [PEDALS] if r < 0.3 else ([PREAMPS] if r < 0.6 else [PEDALS, PREAMPS])
    chain = []
    for table in tables:
        name = rng.choice(sorted(table))
        controls = {k: round(rng.uniform(lo, hi), 3) for k, (lo, hi) in table[name].items()}
        y = lv2(name, controls, y, workdir)
        chain.append({"plugin": name.split("#")[-1].strip("_"), **controls})
    y = cabinet(rng, y - y.mean())
    return stereo(y) / (np.abs(y).max() + 1e-9) * peak, chain


def lv2(name, controls, y, workdir):
    """One mono signal through one of Guitarix's plugins."""
    src, dst = os.path.join(workdir, "amp-in.wav"), os.path.join(workdir, "amp-out.wav")
    sf.write(src, y.astype(np.float32), RATE, subtype="FLOAT")
    cmd = ["lv2file", "-i", src, "-o", dst] + [a for k, v in controls.items() for a in ("-p", f"{k}:{v}")]
    done = subprocess.run(cmd + [GUITARIX + name], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0 or not os.path.exists(dst):
        raise RuntimeError(f"lv2file {name}: {done.stderr.strip()[-300:]}")
    out, _ = sf.read(dst, dtype="float64", always_2d=True)
    os.remove(dst)
    out = out[:len(y), 0]
    if len(out) < len(y) or not np.all(np.isfinite(out)):
        raise RuntimeError(f"lv2file {name} gave {len(out)} of {len(y)} frames, or not finite ones")
    return out


def rms(x):
    return float(np.sqrt(np.mean(x ** 2))) if len(x) else 0.0


def fade(x, fade_in=0.005, fade_out=0.02):
    n_in = min(len(x), int(fade_in * RATE))
    n_out = min(len(x), int(fade_out * RATE))
    x = x.copy()
    if n_in:
        x[:n_in] *= np.linspace(0, 1, n_in)[:, None] if x.ndim == 2 else np.linspace(0, 1, n_in)
    if n_out:
        x[-n_out:] *= np.linspace(1, 0, n_out)[:, None] if x.ndim == 2 else np.linspace(1, 0, n_out)
    return x


def resample_pitch(x, semitones):
    """Shifts pitch and duration together by resampling (a tape-speed change)."""
    if abs(semitones) < 1e-3:
        return x
    ratio = 2 ** (-semitones / 12)
    n = max(2, int(round(len(x) * ratio)))
    return signal.resample(x, n, axis=0) if len(x) < 20000 else signal.resample_poly(
        x, int(round(ratio * 1000)), 1000, axis=0)


def f0_midi(x):
    """Median fundamental of a voiced mono signal as a MIDI pitch (f0_track); None when
    nothing voiced is found."""
    track = f0_track(x)
    return float(np.median([p for _, p in track])) if len(track) >= 2 else None


def f0_track(x):
    """The fundamental of a voiced mono signal by autocorrelation over 40 ms frames, 20 ms
    apart: [(the frame's middle, MIDI pitch)] for the voiced frames."""
    if x.ndim == 2:
        x = x.mean(axis=1)
    frame = int(0.04 * RATE)
    lo, hi = int(RATE / 500), int(RATE / 70)
    track = []
    level = np.abs(x).max() + 1e-9
    for s in range(0, len(x) - frame, frame // 2):
        w = x[s:s + frame]
        if np.sqrt(np.mean(w ** 2)) < 0.1 * level:
            continue
        w = w - w.mean()
        ac = np.correlate(w, w, "full")[frame - 1:]
        if ac[0] <= 0:
            continue
        seg = ac[lo:hi]
        k = int(np.argmax(seg)) + lo
        if ac[k] / ac[0] > 0.45:
            track.append((s + frame // 2, 69 + 12 * math.log2(RATE / k / 440)))
    return track


def bus_gain(rng, total):
    """The gain curve of a mix-bus compressor driven by the mixture, one value per frame, to
    be applied to every stem alike (so the stems still add up to the mixture). Returns
    (gain, description)."""
    block = int(0.005 * RATE)
    n = len(total) // block
    if n < 4:
        return np.ones(len(total)), None
    e = (total[:n * block] ** 2).reshape(n, block, -1).mean(axis=(1, 2))
    lvl = 10 * np.log10(e + 1e-12)
    thr = lvl.max() - rng.uniform(4, 14)
    ratio = rng.uniform(2, 8)
    over = np.maximum(lvl - thr, 0)
    gr = -over * (1 - 1 / ratio)
    from scipy.ndimage import minimum_filter1d
    attack = max(1, int(rng.uniform(0.002, 0.02) * RATE / block))
    gr = minimum_filter1d(gr, size=2 * attack + 1)
    release = rng.uniform(0.05, 0.3)
    a = math.exp(-block / (release * RATE))
    gr = signal.lfilter([1 - a], [1, -a], gr)
    t = (np.arange(n) + 0.5) * block
    g = 10 ** (np.interp(np.arange(len(total)), t, gr) / 20)
    return g, {"threshold_below_peak_db": round(float(lvl.max() - thr), 2), "ratio": round(ratio, 2),
               "release_s": round(release, 3), "max_reduction_db": round(float(-gr.min()), 2)}
