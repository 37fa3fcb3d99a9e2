"""Scoring for the quality benchmark (scripts/eval-quality, models/eval/quality.py): an independent STFT, the two mask ceilings and SDRs.

The STFT is the one the separation models see: 4096-point periodic Hann window, hop 1024,
unscaled forward FFT (no 1/N), magnitudes |X|. The inverse is a weighted overlap-add
(window on synthesis too, divided by the summed squared window), which reconstructs any
signal exactly up to rounding. Signals are float64 arrays (frames, 2) at full scale +-1.
"""
import os

import numpy as np
from stemforge import shared  # importable through the models package (models/__init__.py)

N_FFT = shared.FFT_SIZE
HOP = shared.HOP_SIZE
RATE = shared.SAMPLE_RATE


def window():
    """Periodic Hann: w[n] = 0.5 - 0.5 cos(2 pi n / N), n = 0 .. N-1."""
    n = np.arange(N_FFT)
    return 0.5 - 0.5 * np.cos(2 * np.pi * n / N_FFT)


def _frames(length):
    """Frame count when the signal is padded by N - HOP zeros in front, so that every sample
    is covered by N / HOP frames."""
    pad = N_FFT - HOP
    return (length + pad + HOP - 1) // HOP


def stft(x):
    """x (frames, channels) -> complex array (channels, bins 2049, stft frames)."""
    w = window()
    pad = N_FFT - HOP
    nf = _frames(len(x))
    total = (nf - 1) * HOP + N_FFT
    xp = np.zeros((total, x.shape[1]))
    xp[pad:pad + len(x)] = x
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(nf)[:, None]
    out = []
    for c in range(x.shape[1]):
        seg = xp[idx, c] * w
        out.append(np.fft.rfft(seg, axis=1).T)
    return np.stack(out)


def istft(spec, length):
    """Inverse of stft(): complex (channels, bins, frames) -> (length, channels)."""
    w = window()
    pad = N_FFT - HOP
    nch, _, nf = spec.shape
    total = (nf - 1) * HOP + N_FFT
    out = np.zeros((total, nch))
    norm = np.zeros(total)
    nb = norm.reshape(-1, HOP)
    for j in range(N_FFT // HOP):
        nb[j:j + nf] += (w * w).reshape(-1, HOP)[j]
    k = N_FFT // HOP
    for c in range(nch):
        seg = (np.fft.irfft(spec[c].T, n=N_FFT, axis=1) * w).reshape(nf, k, HOP)
        blocks = out[:, c].reshape(-1, HOP)  # a view: (nf + k - 1) blocks of one hop
        for j in range(k):
            blocks[j:j + nf] += seg[:, j]
    good = norm > 1e-8
    out[good] /= norm[good][:, None]
    return out[pad:pad + length]


def oracle(mix_spec, target, length):
    """The ideal ratio mask |S| / |X| clipped to [0, 1], applied to the mixture (so with the
    mixture's phase): the best any magnitude mask can do under this STFT."""
    s = np.abs(stft(target))
    x = np.abs(mix_spec)
    mask = np.where(x > 0, np.minimum(s / np.maximum(x, 1e-30), 1.0), 0.0)
    return istft(mask * mix_spec, length)


def psa_oracle(mix_spec, target, length):
    """The phase-sensitive mask Re(S conj(X)) / |X|^2 clipped to [0, 1], applied to the
    mixture: the best any mask in [0, 1] on the mixture's phase can do (the ratio mask
    ignores that a stem out of phase with the mixture adds less than its magnitude)."""
    s = stft(target)
    power = np.abs(mix_spec) ** 2
    mask = np.where(power > 0, np.clip((s * np.conj(mix_spec)).real / np.maximum(power, 1e-60), 0.0, 1.0), 0.0)
    return istft(mask * mix_spec, length)


def sdr(ref, est):
    """10 log10(sum s^2 / sum (s - s_hat)^2) over every sample of both channels."""
    num = float(np.sum(ref ** 2))
    den = float(np.sum((ref - est) ** 2))
    return 10 * np.log10((num + 1e-12) / (den + 1e-12))


SILENT_RMS = 10 ** (-60 / 20)  # a second of the true stem quieter than -60 dBFS is skipped


def sdr_seconds(ref, est):
    """SDR of every whole second where the true stem is not silent."""
    out = []
    for s in range(0, len(ref) - RATE + 1, RATE):
        r = ref[s:s + RATE]
        if np.sqrt(np.mean(r ** 2)) < SILENT_RMS:
            continue
        out.append(sdr(r, est[s:s + RATE]))
    return out


def scores(ref, est):
    """{'sdr': whole-song SDR, 'sdr1s': median of the 1-second SDRs (None if all silent)}."""
    secs = sdr_seconds(ref, est)
    return {"sdr": sdr(ref, est), "sdr1s": float(np.median(secs)) if secs else None}


def real_guitar_songs(data):
    """The real songs of DATA/real/ (models/data/render.py --real) with an isolated guitar
    track, sorted; [] when there are none."""
    root = os.path.join(data, "real")
    return sorted(d for d in os.listdir(root) if os.path.exists(os.path.join(root, d, "guitar.wav"))) \
        if os.path.isdir(root) else []


def energy_db(x, ref):
    """Energy of x relative to ref, in dB."""
    return 10 * np.log10((float(np.sum(x ** 2)) + 1e-20) / (float(np.sum(ref ** 2)) + 1e-20))
