"""A small sample player over Hydrogen drum kits (drumkit.xml and its samples).

Each instrument of a kit is given a drum role from its name (kick, snare, hat, ...); a hit
picks the velocity layer that covers its velocity and adds the sample, scaled, at its time.
"""
import os
import random
import re
import xml.etree.ElementTree as ET

import numpy as np

from . import dsp

ROLE_PATTERNS = [
    ("hat_pedal", r"pedal|foot"),
    ("hat_open", r"(open|op\b|opened|semi)"),
    ("hat", r"hat|hh|hi-?hat"),
    ("kick", r"kick|bass ?drum|\bbd\b|bassdrum"),
    ("rim", r"stick|rim|click"),
    ("snare", r"snare|\bsd\b"),
    ("clap", r"clap|snap"),
    ("tom_low", r"floor|tom ?low|low ?tom|tom ?3|tom 16|tom floor"),
    ("tom_mid", r"tom ?mid|mid ?tom|middle tom|tom ?2|tom 13"),
    ("tom_hi", r"tom|high tom"),
    ("ride", r"ride|bell"),
    ("crash", r"crash|splash|china|cymbal"),
    ("perc", r"cowbell|tamb|agogo|conga|bongo|clave|wood|maraca|shaker|djembe|cajon|perc|glass"),
]


# The roles a role falls back to when a kit has no instrument for it.
FALLBACK = {"hat_open": ["hat"], "hat_pedal": ["hat"], "ride": ["hat", "crash"],
            "crash": ["ride", "hat_open"], "clap": ["snare"], "rim": ["snare"],
            "tom_mid": ["tom_hi", "tom_low"], "tom_low": ["tom_mid", "tom_hi"],
            "tom_hi": ["tom_mid", "tom_low"], "perc": ["rim", "hat"], "hat": ["ride"]}


def _text(el, tag, default=None):
    for child in el:
        if child.tag.split("}")[-1] == tag:
            return child.text if child.text is not None else default
    return default


def _children(el, tag):
    return [c for c in el if c.tag.split("}")[-1] == tag]


def role_of(name):
    n = name.lower()
    if "hat" in n or "hh" in n:
        for role in ("hat_pedal", "hat_open"):
            pat = dict(ROLE_PATTERNS)[role]
            if re.search(pat, n):
                return role
        return "hat"
    for role, pat in ROLE_PATTERNS:
        if role.startswith("hat"):
            continue
        if re.search(pat, n):
            return role
    return None


class Kit:
    """Instruments of one kit grouped by role: role -> list of (gain, pan, layers), a layer
    being (min velocity, max velocity, gain, samples)."""

    _cache = {}

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.roles = {}
        root = ET.parse(os.path.join(path, "drumkit.xml")).getroot()
        ilist = [c for c in root.iter() if c.tag.split("}")[-1] == "instrument"]
        for inst in ilist:
            name = _text(inst, "name", "") or ""
            role = role_of(name)
            if role is None:
                continue
            layers = []
            for layer in _children(inst, "layer"):
                fn = _text(layer, "filename")
                if fn:
                    layers.append((float(_text(layer, "min", 0)), float(_text(layer, "max", 1)),
                                   float(_text(layer, "gain", 1)), fn))
            for comp in _children(inst, "instrumentComponent"):
                for layer in _children(comp, "layer"):
                    fn = _text(layer, "filename")
                    if fn:
                        layers.append((float(_text(layer, "min", 0)), float(_text(layer, "max", 1)),
                                       float(_text(layer, "gain", 1)), fn))
            fn = _text(inst, "filename")
            if fn and not layers:
                layers.append((0.0, 1.0, 1.0, fn))
            layers = [l for l in layers if os.path.exists(os.path.join(path, l[3]))]
            if not layers:
                continue
            gain = float(_text(inst, "volume", 1) or 1) * float(_text(inst, "gain", 1) or 1)
            pan_l, pan_r = float(_text(inst, "pan_L", 1) or 1), float(_text(inst, "pan_R", 1) or 1)
            self.roles.setdefault(role, []).append({"name": name, "gain": gain,
                                                    "pan": pan_r - pan_l, "layers": layers})
        self._samples = {}

    @classmethod
    def load(cls, path):
        if path not in cls._cache:
            cls._cache[path] = cls(path)
        return cls._cache[path]

    def usable(self):
        return "kick" in self.roles and "snare" in self.roles

    def sample(self, fn, tune=0.0):
        """The sample of a layer, retuned by `tune` semitones (a tape-speed change)."""
        key = (fn, round(tune, 2))
        if key not in self._samples:
            if fn not in self._samples:
                self._samples[fn] = dsp.stereo(dsp.read(os.path.join(self.path, fn)))
            x = self._samples[fn]
            self._samples[key] = dsp.resample_pitch(x, tune) if abs(tune) > 0.01 else x
        return self._samples[key]

    def plays(self, role):
        """Whether the kit has an instrument for a role or a related one."""
        return any(r in self.roles for r in [role] + FALLBACK.get(role, []))

    def choose(self, rng, role):
        """Picks one instrument for a role, falling back to a related role."""
        for r in [role] + FALLBACK.get(role, []):
            if r in self.roles:
                return rng.choice(self.roles[r])
        return None


def render(rng, kit, hits, frames, perc_kit=None, tune=0.0, pieces=(), vary=0.0):
    """Plays a list of compose.Hit on a kit; returns (frames, 2). One instrument is chosen per
    role for the whole song, as a drummer keeps one kit; the kit is retuned by `tune`
    semitones, each role by up to half a semitone more.

    With `pieces` (more kits) each role takes its instrument from `kit` or one of them at
    random: a kit assembled from several. With `vary` > 0 each role is retuned on its own
    by up to `vary` semitones around `tune` and gets its own EQ (dsp.random_eq), so the
    pieces sound as other kits' would."""
    out = np.zeros((frames, 2))
    chosen = {}
    played_on = {}  # (kit name, role) -> the kit of `pieces` that plays the role
    role_tune = {}
    role_eq = {}
    shaped = {}
    for h in hits:
        k = perc_kit if (h.role == "perc" and perc_kit is not None) else kit
        key = (k.name, h.role)
        if key not in chosen:
            if pieces and k is kit:
                played_on[key] = rng.choice([kit] + [p for p in pieces if p.plays(h.role)])
            chosen[key] = played_on.get(key, k).choose(rng, h.role)
        k = played_on.get(key, k)
        inst = chosen[key]
        if inst is None:
            continue
        v = h.vel
        layers = [l for l in inst["layers"] if l[0] <= v <= l[1] + 1e-6] or inst["layers"]
        lo, hi, lgain, fn = rng.choice(layers)
        if h.role not in role_tune:
            if vary:
                role_tune[h.role] = round(tune + rng.uniform(-vary, vary), 1)
                role_eq[h.role] = rng.getrandbits(32)
            else:
                role_tune[h.role] = round(tune + rng.uniform(-0.5, 0.5), 1) if tune else 0.0
        # Velocity: within a layer the level still follows the velocity, gently.
        g = inst["gain"] * lgain * (0.25 + 0.75 * v) ** 1.5
        x = k.sample(fn, role_tune[h.role])
        if h.role in role_eq:
            if (k.name, fn, h.role) not in shaped:
                shaped[(k.name, fn, h.role)] = dsp.random_eq(random.Random(role_eq[h.role]), x)[0]
            x = shaped[(k.name, fn, h.role)]
        x = x * g
        if abs(inst["pan"]) > 0.05:
            x = dsp.pan(x, max(-1, min(1, inst["pan"])))
        dsp.mix_in(out, x, int(round(h.time * dsp.RATE)))
    return out, {key[1]: (f"{played_on[key].name}: " if key in played_on else "") + c["name"] if c else None
                 for key, c in chosen.items()}
