"""Where real singing goes wrong: how much of the voice the vocals output keeps, and how much
of the accompaniment it lets in, band by band, on the real-singing validation.

    python3 -m models.train.studies.realsing_bands [--models models] [--against DIR] [--data ROOT]
                                                   [--library PATH]

Separates each song of ROOT/realsing/ (models/data/realsing.py: real voices sung alone over
held-out real accompaniment) through the library and reads the vocals output as a mask on
the mixture, bin by bin (|vocals estimate| / |mixture|, at most 1). Of the true voice's
energy it gives the share that mask keeps, and of the true accompaniment's the share it lets
into the vocals, in octave bands and over all bins; beside them the same two for the ratio
mask of the true stems (the ceiling the benchmark's gap is measured against). The median of
each voice kind (choir, solo) over its songs, and of --valid rendered validation songs (the
voices training renders) for comparison. A voice the mask keeps too little of is a voice the
network does not hear as one; accompaniment let in is the other way to lose. With
--against, the models in DIR give a second row for each kind.
"""
import argparse
import os
import shutil
import statistics
import tempfile

import numpy as np

from models.data import realsing
from models.eval import core, library
from models.train.common import SAMPLE_RATE, data_root

EDGES = [0, 125, 250, 500, 1000, 2000, 4000, 8000, SAMPLE_RATE // 2]  # Hz


def bands():
    """(label, slice of STFT bins) of each octave band of EDGES."""
    hz = np.fft.rfftfreq(core.N_FFT, 1.0 / SAMPLE_RATE)
    out = []
    for lo, hi in zip(EDGES[:-1], EDGES[1:]):
        idx = np.nonzero((hz >= lo) & (hz < hi))[0]
        out.append((f"{lo}-{hi}" if hi < SAMPLE_RATE // 2 else f"{lo}-", slice(idx[0], idx[-1] + 1)))
    return out + [("all", slice(0, len(hz)))]


def shares(mask, voice, accompaniment):
    """{band: (voice kept, accompaniment let in)} of a mask over (channels, bins, frames)."""
    v, a, m2 = np.abs(voice) ** 2, np.abs(accompaniment) ** 2, mask ** 2
    return {label: (float((m2[:, b] * v[:, b]).sum() / max(v[:, b].sum(), 1e-20)),
                    float((m2[:, b] * a[:, b]).sum() / max(a[:, b].sum(), 1e-20))) for label, b in bands()}


def vocals_estimate(stemforge, mixture_path, work):
    out = tempfile.mkdtemp(dir=work)
    try:
        stemforge.separate(mixture_path, out)
        base = os.path.splitext(os.path.basename(mixture_path))[0]
        return realsing.read(os.path.join(out, f"{base}_vocals.wav"))
    finally:
        shutil.rmtree(out, ignore_errors=True)


def rendered(root, count):
    """The first count validation songs in the form of realsing.load's, as one kind: their
    accompaniment is the mixture less the voice (a rendered song sums exactly)."""
    out = []
    for i in range(count):
        d = os.path.join(root, "valid", f"valid_{i:05d}")
        mix, voice = realsing.read(os.path.join(d, "mixture.wav")), realsing.read(os.path.join(d, "vocals.wav"))
        out.append((d, {"voice": "rendered validation songs"}, mix, voice, mix - voice))
    return out


def measure(stemforge, models, loaded, work):
    """{voice kind: [{band: (kept, let in)} per song]} of the models, and of the ratio mask;
    loaded: (song folder, meta, mixture, voice, accompaniment) of each song."""
    stemforge.init(models)
    try:
        found, ceiling = {}, {}
        for folder, meta, mix, voice, accompaniment in loaded:
            est = vocals_estimate(stemforge, os.path.join(folder, "mixture.wav"), work)
            n = min(len(est), len(mix))
            spec, v, a = core.stft(mix[:n]), core.stft(voice[:n]), core.stft(accompaniment[:n])
            mask = np.minimum(np.abs(core.stft(est[:n])) / np.maximum(np.abs(spec), 1e-10), 1.0)
            ideal = np.abs(v) / np.maximum(np.abs(v) + np.abs(a), 1e-10)
            found.setdefault(meta["voice"], []).append(shares(mask, v, a))
            ceiling.setdefault(meta["voice"], []).append(shares(ideal, v, a))
        return found, ceiling
    finally:
        stemforge.cleanup()


def table_rows(label, per_song):
    cells = []
    for band, _ in bands():
        kept = statistics.median(s[band][0] for s in per_song)
        let_in = statistics.median(s[band][1] for s in per_song)
        cells.append(f"{kept:4.2f}/{let_in:4.2f}")
    return f"{label:50}" + " ".join(f"{c:>9}" for c in cells)


def label(models):
    """A models folder's last two names (most are .../<set>/models)."""
    return os.path.join(*os.path.normpath(os.path.abspath(models)).split(os.sep)[-2:])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default=os.path.join(library.ROOT, "models"))
    p.add_argument("--against", help="other models, a second row for each voice kind")
    p.add_argument("--data", default=data_root())
    p.add_argument("--valid", type=int, default=20, help="rendered validation songs measured beside them")
    p.add_argument("--library")
    args = p.parse_args()
    loaded = [(os.path.join(args.data, realsing.SPLIT, name), meta, *signals)
              for name, meta, *signals in realsing.load(args.data)]
    if not loaded:
        p.exit(2, f"realsing_bands: no real-singing songs in {args.data}: make them with models/data/realsing.py\n")
    loaded += rendered(args.data, args.valid)
    stemforge = library.binding(args.library)
    runs = [args.models] + ([args.against] if args.against else [])
    with tempfile.TemporaryDirectory() as work:
        results = [measure(stemforge, m, loaded, work) for m in runs]
    print("Share of the true voice's energy the vocals output keeps / share of the accompaniment's it lets in,")
    print("by band (Hz), median over the songs of each voice kind")
    print(f"{'':50}" + " ".join(f"{b:>9}" for b, _ in bands()))
    for kind in sorted(results[0][0]):
        songs = len(results[0][0][kind])
        for models, (found, _) in zip(runs, results):
            print(table_rows(f"{kind} ({songs}), {label(models)}", found[kind]))
        print(table_rows(f"{kind} ({songs}), ratio mask", results[0][1][kind]))


if __name__ == "__main__":
    main()
