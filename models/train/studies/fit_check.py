"""How well a checkpoint fits songs it trained on against songs it never heard.

    python3 -m models.train.studies.fit_check CHECKPOINT SPLIT=FIRST:END [SPLIT=FIRST:END ...] [--threads 1]
                                              [--against CHECKPOINT]

Scores the checkpoint's running average (or a float export, as export.py loads them) on
each slice of songs, train/ or valid/ by song number, with the trainer's validation: the
median SDR of every figure, its gap closed against the ratio-mask ceiling, and the mean
gap. A training slice beside a validation slice of the same renderer tells whether a
figure is held back by what carries over to unheard sound families or by how well the
network fits at all. With --against a second checkpoint is scored on the same slices, and
each figure's paired per-song difference CHECKPOINT minus it is given too (median dB, and
on how many songs CHECKPOINT is better): whether a new network's gain or loss on unheard
families comes with the same on the songs it trained on, or on unheard songs of its own
families. The ceilings of each split are kept in
~/.cache/stemforge/train/fit/references-<split>.json.
"""
import argparse
import os

import torch

from models.train.export import load_shared
from models.train.common import STEMS, data_root, scan_songs, set_up_process
from models.train import train_shared as ts


def main():
    p = argparse.ArgumentParser()
    p.add_argument("checkpoint")
    p.add_argument("slices", nargs="+", metavar="SPLIT=FIRST:END")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--against", metavar="CHECKPOINT", help="a second checkpoint, compared song by song")
    p.add_argument("--data", default=data_root())
    p.add_argument("--cache", default=os.path.expanduser("~/.cache/stemforge/train/fit"))
    args = p.parse_args()
    set_up_process(args.threads)
    os.makedirs(args.cache, exist_ok=True)
    nets = [load_shared(path)[0] for path in [args.checkpoint] + ([args.against] if args.against else [])]
    for spec in args.slices:
        split, span = spec.split("=")
        songs = ts.kept_songs(scan_songs(os.path.join(args.data, split)), ts.song_range(span))
        valid = [(s.name, torch.stack([torch.from_numpy(s.read(st, 0, s.n)) for st in STEMS]), False)
                 for s in songs]
        refs = ts.references(valid, os.path.join(args.cache, f"references-{split}.json"))
        results = [ts.validate(net, valid, refs, leak_songs=0) for net in nets]
        for label, res in zip(("", " against"), results):
            print(f"{spec}{label} ({len(valid)} songs): " +
                  " ".join(f"{f} {res[f]['sdr']:.2f} ({res[f]['gap_ratio']:.3f})" for f in ts.FIGURES) +
                  f" mean gap {res['mean_gap']:.4f}", flush=True)
        if len(results) == 2:
            print(f"{spec} paired, minus --against: " + ", ".join(ts.paired_cells(*results)) +
                  f", mean gap {results[0]['mean_gap'] - results[1]['mean_gap']:+.4f}", flush=True)


if __name__ == "__main__":
    main()
