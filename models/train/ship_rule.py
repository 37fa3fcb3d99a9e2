#!/usr/bin/python3
"""Whether trained models may replace the shipped ones, by the rule fixed before their
training (the model card's "Checkpoints, validation and the rule for the shipped weights").

    ship_rule.py CANDIDATE SHIPPED

CANDIDATE: the quality.json of `scripts/eval-quality --split valid --range 0:60` on the new
models, scored --against SHIPPED, the quality.json of the shipped models on the same songs.
The rule: the mean gap closed of the five figures (ratio-mask ceiling) beats the shipped
models'; for the vocals and the instrumental the paired per-song difference has a median
above 0 and more than half of the songs improve; the median leakage of the real guitar
tracks into the vocals is no higher than the shipped models'. Prints every condition;
exits 0 when all hold, 1 when one fails.
"""
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train_shared import FIGURES  # noqa: E402

PAIRED = ["vocals", "instrumental"]


def mean_gap(quality):
    return statistics.mean(quality["summary"][f]["gap_closed"]["sdr"] for f in FIGURES)


def conditions(candidate, shipped):
    """[(what, holds)] of the rule for two quality.json contents."""
    songs = [s["id"] for s in candidate["per_song"]]
    if not candidate.get("against") or [s["id"] for s in shipped["per_song"]] != songs:
        sys.exit("ship_rule.py: CANDIDATE must be scored --against SHIPPED, on the same songs")
    new, old = mean_gap(candidate), mean_gap(shipped)
    out = [(f"mean gap closed {new:.3f} > {old:.3f}", new > old)]
    for f in PAIRED:
        p = candidate["against"]["paired"][f]
        out.append((f"{f}: paired median {p['median_db']:+.2f} dB > 0", p["median_db"] > 0))
        out.append((f"{f}: {p['improved']} of {p['songs']} songs improve, more than half",
                    2 * p["improved"] > p["songs"]))
    leak_new = candidate["real"]["median_leakage_db"]["vocals"]
    leak_old = shipped["real"]["median_leakage_db"]["vocals"]
    out.append((f"real guitar into vocals {leak_new:.1f} dB <= {leak_old:.1f} dB", leak_new <= leak_old))
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: ship_rule.py CANDIDATE SHIPPED")
    with open(sys.argv[1]) as f:
        candidate = json.load(f)
    with open(sys.argv[2]) as f:
        shipped = json.load(f)
    results = conditions(candidate, shipped)
    for what, holds in results:
        print(f"{'pass' if holds else 'FAIL'}  {what}")
    ok = all(holds for _, holds in results)
    print("ships" if ok else "does not ship")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
