"""Drum kits synthesised from random parameters, played like a Hydrogen kit.

A SynthKit has one instrument per role (kick, snare, hats, toms, cymbals, clap, rim, a
percussion hit), each built from a few oscillators and filtered noise under exponential
envelopes: a kick's sine falling from its attack pitch with a click and some drive, a
snare's two drum modes over a band of noise, hats and cymbals from six detuned square
waves and noise above a few kHz, toms as pitched, falling sines. Every parameter is drawn
from the kit's seed, so each seed is a kit that no sample library holds; kits.render plays
it like any other (`sample` and `roles` are Kit's).
"""
import math
import random
import types
import zlib

import numpy as np

from . import compose, dsp, kits

ROLES = ("kick", "snare", "hat", "hat_open", "hat_pedal", "tom_hi", "tom_mid", "tom_low",
         "crash", "ride", "clap", "rim", "perc")
STRUCK_NOISE = ("snare", "clap", "rim")  # drum modes over a band of noise
METALLIC = ("hat", "hat_open", "hat_pedal", "crash", "ride")  # square waves and noise up high
# Six square waves at inharmonic ratios: the metallic partials of a hat or a cymbal.
METAL_RATIOS = (1.0, 1.4827, 1.8002, 2.5463, 2.6303, 3.8960)


def _env(n, tau):
    return np.exp(-np.arange(n) / (tau * dsp.RATE))


def _noise(rng, n):
    return np.random.default_rng(rng.getrandbits(32)).standard_normal(n)


def _band(x, lo, hi):
    return dsp.lowpass(dsp.highpass(x, lo), min(hi, 0.45 * dsp.RATE))


def _falling_sine(n, f_end, f_start, tau_pitch):
    t = np.arange(n) / dsp.RATE
    f = f_end + (f_start - f_end) * np.exp(-t / tau_pitch)
    return np.sin(2 * math.pi * np.cumsum(f) / dsp.RATE)


def _metal(rng, n, base):
    t = np.arange(n) / dsp.RATE
    detune = [rng.uniform(0.97, 1.03) for _ in METAL_RATIOS]
    return sum(np.sign(np.sin(2 * math.pi * base * r * d * t + rng.uniform(0, 6.3)))
               for r, d in zip(METAL_RATIOS, detune)) / len(METAL_RATIOS)


def _params(rng, role):
    """The random recipe of one instrument: a dict of its own draws."""
    u = rng.uniform
    if role == "kick":
        return {"f_end": u(38, 70), "f_start": u(90, 260), "tau_pitch": u(0.01, 0.06), "tau": u(0.08, 0.5),
                "click": u(0.0, 0.6), "drive": u(1.0, 6.0)}
    if role in STRUCK_NOISE:
        return {"f": u(150, 300), "ratio": u(1.4, 1.9), "tau_tone": u(0.03, 0.15), "tone": u(0.1, 0.8),
                "lo": u(600, 2500), "hi": u(5000, 14000), "tau": u(0.05, 0.3) if role == "snare" else u(0.02, 0.12),
                "bursts": rng.choice((3, 4, 5))}
    if role in METALLIC:
        cymbal = role in ("crash", "ride")
        return {"base": u(250, 600), "metal": u(0.2, 0.9), "lo": u(2500, 5000) if cymbal else u(3500, 8000),
                "tau": {"hat": u(0.015, 0.07), "hat_pedal": u(0.01, 0.04), "hat_open": u(0.2, 0.7),
                        "crash": u(0.6, 2.0), "ride": u(0.8, 2.5)}[role],
                "bell": u(0.0, 0.5) if role == "ride" else 0.0}
    # Toms and the percussion hit: a pitched, falling sine with a little noise.
    f = {"tom_low": u(70, 130), "tom_mid": u(110, 200), "tom_hi": u(160, 320), "perc": u(300, 1200)}[role]
    return {"f_end": f, "f_start": f * u(1.05, 1.6), "tau_pitch": u(0.02, 0.15),
            "tau": u(0.1, 0.5) if role != "perc" else u(0.03, 0.15), "noise": u(0.0, 0.3)}


def _render(rng, role, p, speed):
    """One hit of an instrument as mono samples; `speed` > 1 raises every pitch and shortens
    every decay, as playing a sample faster would."""
    tau = p["tau"] / speed
    n = int(dsp.RATE * min(4.0, 6.0 * tau + 0.01))
    env = _env(n, tau)
    if role == "kick":
        body = _falling_sine(n, p["f_end"] * speed, p["f_start"] * speed, p["tau_pitch"] / speed) * env
        click = dsp.highpass(_noise(rng, n), 1500.0) * _env(n, 0.004 / speed) * p["click"]
        x = np.tanh(p["drive"] * (body + click)) / math.tanh(p["drive"])
    elif role in STRUCK_NOISE:
        tone_env = _env(n, p["tau_tone"] / speed)
        phase = 2 * math.pi * p["f"] * speed * np.arange(n) / dsp.RATE
        tone = (np.sin(phase) + 0.5 * np.sin(p["ratio"] * phase)) * tone_env
        noise = _band(_noise(rng, n), p["lo"] * speed, p["hi"] * speed) * env
        if role == "clap":
            gap = int(0.011 * dsp.RATE / speed)
            bursts = np.zeros(n)
            for k in range(p["bursts"]):
                bursts[k * gap:] += _env(n - k * gap, 0.004)
            noise *= np.minimum(1.0, bursts + 0.3)
            tone *= 0.2
        x = p["tone"] * tone + (1 - p["tone"]) * 3.0 * noise
    elif role in METALLIC:
        metal = _metal(rng, n, p["base"] * speed)
        x = dsp.highpass(p["metal"] * metal + (1 - p["metal"]) * _noise(rng, n) * 0.5, p["lo"] * speed, 4) * env
        if p["bell"]:
            x += p["bell"] * _metal(rng, n, p["base"] * 2.1 * speed) * _env(n, tau * 0.5)
    else:
        x = (_falling_sine(n, p["f_end"] * speed, p["f_start"] * speed, p["tau_pitch"] / speed)
             + p["noise"] * _band(_noise(rng, n), 400.0, 6000.0)) * env
    x[:32] *= np.linspace(0.0, 1.0, 32)
    return x / (np.abs(x).max() + 1e-12)


class SynthKit(kits.Kit):
    """A kit of synthesised instruments drawn from `seed` (see the module's docstring)."""

    def __init__(self, seed):
        self.path = None
        self.name = f"synth-{seed}"
        rng = random.Random(seed)
        self._params = {role: _params(rng, role) for role in ROLES}
        self._seed = seed
        self.roles = {role: [{"name": f"synth {role}", "gain": rng.uniform(0.5, 1.0),
                              "pan": rng.uniform(-0.4, 0.4) if role.startswith(("tom", "crash", "ride")) else 0.0,
                              "layers": [(0.0, 1.0, 1.0, role)]}] for role in ROLES}
        self._samples = {}

    def sample(self, fn, tune=0.0):
        key = (fn, round(tune, 2))
        if key not in self._samples:
            rng = random.Random(zlib.crc32(repr((self._seed, key)).encode()))
            self._samples[key] = dsp.stereo(_render(rng, fn, self._params[fn], 2.0 ** (tune / 12.0)))
        return self._samples[key]


def loop(rng, frames):
    """[frames, 2]: a bar or two of a random style and tempo, repeated to fill `frames`,
    played on a new SynthKit (rng: a random.Random)."""
    beat = 60.0 / rng.uniform(70, 180)
    bars = 2
    sc = types.SimpleNamespace(drum_style=rng.choice(compose.DRUM_STYLES), beats_per_bar=4, beat=beat,
                               bar=4 * beat, bars=bars, sections=[types.SimpleNamespace(bar0=0, bars=bars)])
    repeats = int(math.ceil(frames / (bars * sc.bar * dsp.RATE)))
    hits = [compose.Hit(h.time + k * bars * sc.bar, h.role, h.vel)
            for k in range(repeats) for h in compose.make_drums(rng, sc, [True] * bars)]
    out, _ = kits.render(rng, SynthKit(rng.getrandbits(32)), hits, frames)
    return out
