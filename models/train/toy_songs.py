"""Writes a few tiny synthetic songs in the layout of the rendered data, to try the training
code without the real data: glides with vibrato (vocals), harmonic chords (other), low notes
(bass) and noise bursts (drums), each 16-bit stereo at 44.1 kHz, plus their sum.

    python3 -m models.train.toy_songs ROOT [--songs 6] [--seconds 20]

writes ROOT/train/toy<i>/ and ROOT/valid/toy<i>/.
"""
import argparse
import json
import os

import numpy as np
import soundfile as sf

SR = 44100


def song(rng, seconds):
    n = SR * seconds
    t = np.arange(n) / SR
    note = int(SR * 60 / rng.uniform(80, 160) / 2)
    stems = {}
    f0 = 220 * 2 ** (rng.integers(0, 12, n // note + 1) / 12)
    f = np.repeat(f0, note)[:n] * (1 + 0.01 * np.sin(2 * np.pi * 5.5 * t))
    stems["vocals"] = 0.2 * np.sin(2 * np.pi * np.cumsum(f) / SR) * (rng.random(n // note + 1) > 0.3).repeat(note)[:n]
    chord = 110 * 2 ** (rng.integers(0, 12, n // (4 * note) + 1) / 12)
    fc = np.repeat(chord, 4 * note)[:n]
    stems["other"] = sum(0.05 / k * np.sin(2 * np.pi * k * np.cumsum(fc * r) / SR)
                         for k in range(1, 8) for r in (1, 1.26, 1.5))
    fb = np.repeat(55 * 2 ** (rng.integers(0, 12, n // note + 1) / 12), note)[:n]
    stems["bass"] = 0.3 * np.sin(2 * np.pi * np.cumsum(fb) / SR)
    env = np.exp(-(np.arange(n) % note) / (0.03 * SR))
    stems["drums"] = 0.3 * rng.standard_normal(n) * env
    out = {}
    for name, mono in stems.items():
        pan = rng.uniform(0.3, 0.7)
        out[name] = np.round(np.stack([mono * (1 - pan), mono * pan], 1) * 32767).astype(np.int16)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--songs", type=int, default=6)
    p.add_argument("--seconds", type=int, default=20)
    args = p.parse_args()
    rng = np.random.default_rng(7)
    for split, count in (("train", args.songs), ("valid", 2)):
        for i in range(count):
            d = os.path.join(args.root, split, f"toy{i}")
            os.makedirs(d, exist_ok=True)
            stems = song(rng, args.seconds)
            for name, a in stems.items():
                sf.write(os.path.join(d, name + ".wav"), a, SR, subtype="PCM_16")
            mix = sum(a.astype(np.int32) for a in stems.values())
            sf.write(os.path.join(d, "mixture.wav"), np.clip(mix, -32768, 32767).astype(np.int16), SR, subtype="PCM_16")
            with open(os.path.join(d, "meta.json"), "w") as f:
                json.dump({"toy": True}, f)
        open(os.path.join(args.root, split, "DONE"), "w").close()


if __name__ == "__main__":
    main()
