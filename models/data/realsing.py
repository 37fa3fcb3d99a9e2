#!/usr/bin/python3
"""Real singing over real accompaniment: a small validation set, and its scoring.

    models/data/realsing.py [--root ROOT]      writes ROOT/realsing/ (once; then does nothing)

The rendered songs sing with words fitted to notes, festival's diphones and soundfont
voices; these are people singing, recorded alone: performous' practice choir (its
default theme's practice.ogg, 109 s, cut into CHOIR_EXCERPTS) and the viking's solo song
of fillets-ng-data (viking1/en, the parts v0-v2 and b1-b3 each joined into one excerpt,
22,050 Hz recordings). Each excerpt is mixed over MIXES stretches, each of its own track of
the held-out validation soundtracks (music.VALID_PACKAGES, decoded by models/data/music.py:
never a training package), so that the median over songs does not hang on six
accompaniments; the voice centred, the voice LEVEL_DB (0-6 dB, drawn from the song's own
seed) above the accompaniment, and the pair scaled to a peak of PEAK_DBFS.
gcompris-qt-data's two old sung recordings (explore_world_music.rcc: Caruso's "Ombra mai
fu", italy.ogg, and Safiye Ayla, middleeast.ogg) are not used: they hold voice and
accompaniment together, and without the voice alone nothing scores a separation of them
(a figure such as the vocals output's share would be the model judging itself).

Each song is ROOT/realsing/<song>/ with vocals.wav, instrumental.wav (the accompaniment,
the library's fifth output), mixture.wav (their exact integer sum; 16-bit stereo 44.1 kHz)
and meta.json (sources, licences, the level and the two mask ceilings and the floor of
both figures, which depend only on the song); written into a hidden directory and renamed
when complete; ROOT/realsing/DONE when all are. The set is determined by the sources: a
second run on another machine writes the same files.

score(separate, root) scores any separation on the set as scripts/eval-quality scores the
benchmark (eval_core's whole-song SDR, median over songs, gap closed against the ratio-mask
and the phase-sensitive ceilings); the trainer calls it at every validation
(models/train/realsing_valid.py) and scripts/eval-quality --split realsing prints it for a
model directory through the library.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import sys

if __package__ in (None, ""):  # run as a file: the same as python3 -m models.data.realsing, from the tree's root
    _ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    os.execve(sys.executable, [sys.executable, "-m", "models.data.realsing"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [_ROOT, os.environ.get("PYTHONPATH")]))))

import numpy as np
import soundfile as sf

from stemforge import shared

from models.data import dsp, music
from models.eval import core as eval_core  # the benchmark's STFT, ceilings and SDR

SPLIT = "realsing"
PERFORMOUS_CHOIR = "/usr/share/games/performous/themes/default/practice.ogg"
FILLETS_VIKING = "/usr/share/games/fillets-ng/sound/viking1/en/d1-z-{}.ogg"
CHOIR_EXCERPTS = 4
MIXES = 2  # accompaniments per excerpt: songs <excerpt>_<k>
# voice: (what it is, package, licence as the package's copyright file states it)
VOICES = {
    "choir": ("a choir singing alone (performous, themes/default/practice.ogg)", "performous", "GPL-2+"),
    "solo": ("a solo male voice singing alone (fillets-ng-data, sound/viking1/en)", "fillets-ng-data", "GPL-2"),
}
LEVEL_DB = (0.0, 6.0)  # the voice's active level over the accompaniment's, drawn per song
PEAK_DBFS = -1.0
FIGURES = ["vocals", shared.INSTRUMENTAL]
RATE = shared.SAMPLE_RATE


def excerpts():
    """[(song name, voice, [(source file, first second, last second or None)])]: the choir
    in CHOIR_EXCERPTS equal parts, the viking's two three-part songs whole, each MIXES times."""
    choir_s = sf.info(PERFORMOUS_CHOIR).duration
    out = []
    for i in range(CHOIR_EXCERPTS):
        a, b = choir_s * i / CHOIR_EXCERPTS, choir_s * (i + 1) / CHOIR_EXCERPTS
        out += [(f"choir_{i}_{k}", "choir", [(PERFORMOUS_CHOIR, a, b)]) for k in range(MIXES)]
    for part in ("v", "b"):
        files = [FILLETS_VIKING.format(p) for p in (["v0", "v1", "v2"] if part == "v" else ["b1", "b2", "b3"])]
        out += [(f"solo_{part}_{k}", "solo", [(f, 0.0, None) for f in files]) for k in range(MIXES)]
    return out


def missing():
    """The sources this machine lacks (scripts/setup --training installs them)."""
    files = [PERFORMOUS_CHOIR] + [FILLETS_VIKING.format(p) for p in ("v0", "v1", "v2", "b1", "b2", "b3")]
    return [f for f in files if not os.path.exists(f)]


def load_voice(parts):
    """The excerpt's voice, mono float64 at RATE, its parts joined."""
    out = []
    for path, a, b in parts:
        x = dsp.read(path).mean(axis=1)
        out.append(x[int(a * RATE):None if b is None else int(b * RATE)])
    return np.concatenate(out)


def active_rms(x, block=RATE // 10):
    """RMS over the 100 ms blocks within 30 dB of the loudest: a sung line's level without
    its rests (and so the level that the accompaniment is set against)."""
    x = x.reshape(len(x), -1)
    n = len(x) // block
    e = (x[:n * block].reshape(n, block, -1) ** 2).mean(axis=(1, 2))
    on = e >= e.max() * 1e-3
    return float(np.sqrt(e[on].mean()))


def references(mix, vocals, accompaniment):
    """The floor (the mixture as the estimate) and both ceilings of each figure, in dB."""
    spec = eval_core.stft(mix)
    n = len(mix)
    out = {}
    for fig, ref in (("vocals", vocals), (shared.INSTRUMENTAL, accompaniment)):
        out[fig] = {"mix": eval_core.sdr(ref, mix), "oracle": eval_core.sdr(ref, eval_core.oracle(spec, ref, n)),
                    "psa": eval_core.sdr(ref, eval_core.psa_oracle(spec, ref, n))}
    return out


def make_song(name, voice_kind, parts, track, seed):
    """(vocals, accompaniment) as int16 (frames, 2) and the song's meta."""
    rng = random.Random(f"{SPLIT}:{seed}:{name}")
    voice = load_voice(parts)
    n = len(voice)
    info = sf.info(track)
    start = int(rng.uniform(0.2, 0.6) * max(0, info.frames - n))
    acc, _ = sf.read(track, start=start, frames=n, dtype="float64", always_2d=True)
    acc = np.pad(acc, ((0, n - len(acc)), (0, 0)))
    level_db = round(rng.uniform(*LEVEL_DB), 2)
    vocals = dsp.stereo(voice) * (active_rms(acc) / active_rms(voice) * 10 ** (level_db / 20))
    peak = np.abs(vocals + acc).max()
    gain = 10 ** (PEAK_DBFS / 20) / peak
    v16 = np.round(vocals * gain * 32767).astype(np.int16)
    a16 = np.round(acc * gain * 32767).astype(np.int16)
    what, package, licence = VOICES[voice_kind]
    meta = {"id": name, "split": SPLIT, "voice": voice_kind, "level_db": level_db,
            "duration_s": round(n / RATE, 3),
            "sources": {"vocals": {"what": what, "package": package, "licence": licence,
                                   "parts": [{"file": p, "from_s": round(a, 3), "to_s": None if b is None else round(b, 3)}
                                             for p, a, b in parts]},
                        "instrumental": {"music": os.path.relpath(track, os.path.dirname(os.path.dirname(track))),
                                         "from_s": round(start / RATE, 3)}}}
    return v16, a16, meta


def build(root, seed=0):
    """Writes ROOT/realsing/ unless its DONE exists; gives the songs written."""
    out_root = os.path.join(root, SPLIT)
    if os.path.exists(os.path.join(out_root, "DONE")):
        return []
    lacking = missing()
    if lacking:
        sys.exit("realsing.py: needs " + ", ".join(lacking) + " (scripts/setup --training)")
    tracks = music.used_tracks(root, "valid")
    if not tracks:
        sys.exit(f"realsing.py: no screened validation music in {root}/music "
                 f"({', '.join(sorted(music.VALID_PACKAGES))}): run models/data/music.py first")
    os.makedirs(out_root, exist_ok=True)
    written = []
    songs = excerpts()
    for i, (name, kind, parts) in enumerate(songs):
        dst = os.path.join(out_root, name)
        if os.path.exists(dst):
            continue
        track = tracks[(i * len(tracks)) // len(songs)]  # spread over the tracks, one each while they last
        v16, a16, meta = make_song(name, kind, parts, track, seed)
        mix = v16.astype(np.int32) + a16
        assert np.abs(mix).max() <= 32767
        to_float = (lambda x: x.astype(np.float64) / 32768.0)
        meta["references"] = references(to_float(mix), to_float(v16), to_float(a16))
        tmp = os.path.join(out_root, f".tmp-{name}")
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        sf.write(os.path.join(tmp, "vocals.wav"), v16, RATE, subtype="PCM_16")
        sf.write(os.path.join(tmp, "instrumental.wav"), a16, RATE, subtype="PCM_16")
        sf.write(os.path.join(tmp, "mixture.wav"), mix.astype(np.int16), RATE, subtype="PCM_16")
        with open(os.path.join(tmp, "meta.json"), "w") as f:
            json.dump(meta, f, indent=1)
        os.replace(tmp, dst)
        written.append(name)
        print(f"{name}: {meta['duration_s']:.1f} s of {kind} over {meta['sources']['instrumental']['music']}, "
              f"voice {meta['level_db']:+.1f} dB", flush=True)
    with open(os.path.join(out_root, "DONE"), "w") as f:
        f.write(f"{len(songs)}\n")
    return written


def songs(root=None):
    """Sorted names of the songs of ROOT/realsing/ ([] before build())."""
    out_root = os.path.join(root or shared.data_root(), SPLIT)
    if not os.path.exists(os.path.join(out_root, "DONE")):
        return []
    return sorted(d for d in os.listdir(out_root) if not d.startswith(".")
                  and os.path.exists(os.path.join(out_root, d, "meta.json")))


def read(path):
    x, sr = sf.read(path, dtype="int16", always_2d=True)
    if sr != RATE:
        raise ValueError(f"{path}: {sr} Hz, expected {RATE}")
    return x.astype(np.float64) / 32768.0


def load(root=None):
    """[(name, meta, mixture, vocals, instrumental)] of the set, each signal float64 (frames, 2)."""
    out_root = os.path.join(root or shared.data_root(), SPLIT)
    out = []
    for name in songs(root):
        d = os.path.join(out_root, name)
        with open(os.path.join(d, "meta.json")) as f:
            meta = json.load(f)
        out.append((name, meta, read(os.path.join(d, "mixture.wav")), read(os.path.join(d, "vocals.wav")),
                    read(os.path.join(d, "instrumental.wav"))))
    return out


def _gap(model, floor, ceiling):
    return (model - floor) / (ceiling - floor) if abs(ceiling - floor) > 1e-9 else None


def summarise(rows):
    """rows: [(model, mix, oracle, psa)] of one figure -> medians and both gaps closed."""
    model, floor, oracle, psa = (statistics.median(c) for c in zip(*rows))
    return {"sdr": model, "mix": floor, "oracle": oracle, "psa": psa, "gap_ratio": _gap(model, floor, oracle),
            "gap_psa": _gap(model, floor, psa), "songs": len(rows)}


def score(separate, root=None, songs_loaded=None):
    """Scores a separation on the set. separate(mixture) takes a float64 (frames, 2) array
    and gives {"vocals": estimate} and, if it makes its own, "instrumental" (else the
    mixture minus the vocals estimate is scored, as the tool's --two-stems gives it), each
    (frames, 2). Gives score_estimates()'s figures, or None when the set has not been built.
    songs_loaded (load()'s list) saves reading the files at every call."""
    loaded = songs_loaded if songs_loaded is not None else load(root)
    if not loaded:
        return None
    return score_estimates({name: separate(mix) for name, _, mix, _, _ in loaded}, loaded)


def score_estimates(estimates, loaded):
    """{figure: summarise(...)} over all songs and per voice ("by_voice"), and the per-song
    SDRs ("per_song"), of the estimates ({song: separate()'s dict}) of load()'s songs."""
    rows = {fig: [] for fig in FIGURES}
    by_voice = {}
    per_song = {}
    for name, meta, mix, vocals, inst in loaded:
        est = estimates[name]
        guess = {"vocals": est["vocals"], shared.INSTRUMENTAL: est.get(shared.INSTRUMENTAL, mix - est["vocals"])}
        per_song[name] = {}
        for fig, ref in (("vocals", vocals), (shared.INSTRUMENTAL, inst)):
            r = meta["references"][fig]
            row = (eval_core.sdr(ref, fit(guess[fig], len(ref))), r["mix"], r["oracle"], r["psa"])
            rows[fig].append(row)
            by_voice.setdefault(meta["voice"], {f: [] for f in FIGURES})[fig].append(row)
            per_song[name][fig] = round(row[0], 3)
    out = {fig: summarise(rows[fig]) for fig in FIGURES}
    out["by_voice"] = {v: {fig: summarise(r[fig]) for fig in FIGURES} for v, r in sorted(by_voice.items())}
    out["per_song"] = per_song
    return out


def fit(x, n):
    """x cut or zero-padded to n frames."""
    x = np.asarray(x, dtype=np.float64)
    return x[:n] if len(x) >= n else np.concatenate([x, np.zeros((n - len(x), x.shape[1]))])


def print_score(result, title):
    """The table of score()'s figures: over all songs, then per voice."""
    print(title)
    print(f"{'':22}{'model':>8}{'mix':>8}{'oracle':>9}{'gap':>8}{'psa':>8}{'gap':>8}{'songs':>7}")
    groups = [("all", {f: result[f] for f in FIGURES})] + list(result["by_voice"].items())
    for who, figs in groups:
        for fig in FIGURES:
            r = figs[fig]
            cells = "".join(_fmt(v, w) for v, w in ((r["sdr"], 8), (r["mix"], 8), (r["oracle"], 9),
                                                              (r["gap_ratio"], 8), (r["psa"], 8), (r["gap_psa"], 8)))
            print(f"{who + ' ' + fig:22}{cells}{r['songs']:>7}")


def _fmt(v, width):
    return f"{v:{width}.2f}" if v is not None else " " * (width - 1) + "-"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=shared.data_root())
    a = ap.parse_args(argv)
    written = build(a.root)
    names = songs(a.root)
    print(f"realsing: {len(names)} songs in {os.path.join(a.root, SPLIT)}"
          + (f" ({len(written)} written now)" if written else " (already complete)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
