"""How much of the real lead guitar each checkpoint claims as vocals.

    python3 -m models.train.studies.real_guitar CHECKPOINT [CHECKPOINT ...] [--threads 2] [--out FILE]

For each checkpoint of the shared network (its running average, as `ema-<step>.pt` keeps
it, or a float export, as export.py loads them), separates each isolated real guitar track
of ROOT/real/ alone, as the benchmark does through the library, and prints the leakage into
the vocals output per track, the median of the tracks, and the median over 10-second
stretches where the guitar plays. From the second checkpoint on it also prints the paired
difference against the first, stretch by stretch: its median and in how many stretches
the checkpoint leaks more. Four tracks make a noisy median; some 80 stretches tell a
drift from the noise. With --bands it also prints where each track leaks: the vocals
mask's share of the track's energy in octave bands, and in its quiet, middle and loudest
frames.
"""
import argparse
import json
import os
import statistics
import sys

import numpy as np
import torch

from models.train.export import load_shared
from models.train.common import N_FFT, SAMPLE_RATE, STEMS, data_root, run_chunks, set_up_process
from models.train import train_shared as ts

BAND_EDGES = [0, 250, 500, 1000, 2000, 4000, 8000, SAMPLE_RATE // 2]  # Hz
LOUD = (0.5, 0.9)  # frames by energy: below the median, up to the 90th percentile, the loudest tenth


def where_it_leaks(net, tracks):
    """Per track, dB of the vocals mask's energy against the track's: in each band of
    BAND_EDGES, then in the quiet, middle and loudest frames (LOUD)."""
    band = np.searchsorted(BAND_EDGES[1:-1], np.fft.rfftfreq(N_FFT, 1 / SAMPLE_RATE), side="right")
    out = {}
    with ts.evaluating(net):
        for name, guitar in tracks.items():
            spec, masks = run_chunks(net, guitar)
            mag = spec.abs()
            vocals = (masks[STEMS.index("vocals")] * mag).numpy()  # [2, bins, frames]
            mag = mag.numpy()
            del spec, masks
            frame = (mag ** 2).sum((0, 1))
            q = np.quantile(frame[frame > 0], LOUD)
            by_level = [frame <= q[0], (frame > q[0]) & (frame <= q[1]), frame > q[1]]
            out[name] = {"bands": [ts.eval_core.energy_db(vocals[:, band == k], mag[:, band == k])
                                   for k in range(len(BAND_EDGES) - 1)],
                         "levels": [ts.eval_core.energy_db(vocals[:, :, f], mag[:, :, f]) for f in by_level]}
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("checkpoints", nargs="+")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--data", default=data_root())
    p.add_argument("--out", help="also write the figures as JSON (for ship_rule.py --guitar)")
    p.add_argument("--bands", action="store_true", help="also print where each track leaks, by band and loudness")
    args = p.parse_args()
    set_up_process(args.threads)
    tracks = ts.load_real_guitar(args.data)
    if not tracks:
        sys.exit(f"real_guitar.py: no real guitar tracks in {args.data}/real (models/data/render.py --real)")
    first, report = None, []
    for path in args.checkpoints:
        net, state = load_shared(path)
        with torch.no_grad():
            res = ts.validate_real_guitar(net, tracks)
        line = (f"{path} (step {state.get('step', '?')}): " + " ".join(f"{v:.1f}" for v in res["tracks"].values()) +
                f" dB, median {res['median']:.1f}; {len(res['stretches'])} stretches, median "
                f"{statistics.median(res['stretches']):.1f}")
        entry = dict(res, checkpoint=path, step=state.get("step"))
        if first is None:
            first = res["stretches"]
        else:
            diff = [b - a for a, b in zip(first, res["stretches"])]
            entry["against_first"] = {"median_db": statistics.median(diff), "more": int(sum(d > 0 for d in diff)),
                                      "stretches": len(diff)}
            line += (f"; against the first: median {entry['against_first']['median_db']:+.1f} dB, more leakage in "
                     f"{entry['against_first']['more']} of {len(diff)}")
        report.append(entry)
        print(line, flush=True)
        if args.bands:
            with torch.no_grad():
                where = where_it_leaks(net, tracks)
            bands = " ".join(f"{a}-{b}" for a, b in zip(BAND_EDGES, BAND_EDGES[1:]))
            print(f"  by band ({bands} Hz) | quiet, middle, loudest tenth of the frames (dB):")
            for name, w in where.items():
                print(f"  {name:24s} " + " ".join(f"{v:6.1f}" for v in w["bands"]) + " | " +
                      " ".join(f"{v:6.1f}" for v in w["levels"]), flush=True)
            entry["where"] = where
    if args.out:
        with open(args.out + ".tmp", "w") as f:
            json.dump({"checkpoints": report}, f, indent=1)
        os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
