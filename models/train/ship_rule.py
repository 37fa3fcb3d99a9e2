#!/usr/bin/python3
"""Whether trained models may replace the shipped ones, by the rule fixed before their
training (the model card's "Checkpoints, validation and the rule for the shipped weights").

    ship_rule.py [--same-network] CANDIDATE SHIPPED

CANDIDATE: the quality.json of `scripts/eval-quality --split valid --range 0:140` (every
validation song, all four renderers) on the new models, scored --against SHIPPED, the
quality.json of the shipped models on the same songs.
The rule: the mean gap closed of the five figures (ratio-mask ceiling) beats the shipped
models'; for the vocals and the instrumental the paired per-song difference has a median
above 0 and more than half of the songs improve; the median leakage of the real guitar
tracks into the vocals is no higher than the shipped models'. Prints every condition;
exits 0 when all hold, 1 when one fails.

With --same-network the candidate is the shipped network stored another way (8-bit
weights): it need not be better, only lose nothing a listener could hear. Every figure's
paired median at least -0.05 dB, the mean gap closed at most 0.005 lower, the leakage into
the vocals at most 0.5 dB higher.
"""
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train_shared import FIGURES  # noqa: E402

PAIRED = ["vocals", "instrumental"]
SAME_MEDIAN_DB, SAME_GAP, SAME_LEAK_DB = -0.05, 0.005, 0.5


def mean_gap(quality):
    return statistics.mean(quality["summary"][f]["gap_closed"]["sdr"] for f in FIGURES)


def conditions(candidate, shipped, same_network=False):
    """[(what, holds)] of the rule for two quality.json contents."""
    songs = [s["id"] for s in candidate["per_song"]]
    if not candidate.get("against") or [s["id"] for s in shipped["per_song"]] != songs:
        sys.exit("ship_rule.py: CANDIDATE must be scored --against SHIPPED, on the same songs")
    if same_network:
        return same_conditions(candidate, shipped)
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


def same_conditions(candidate, shipped):
    new, old = mean_gap(candidate), mean_gap(shipped)
    out = [(f"mean gap closed {new:.3f} >= {old:.3f} - {SAME_GAP}", new >= old - SAME_GAP)]
    for f in FIGURES:
        p = candidate["against"]["paired"][f]
        out.append((f"{f}: paired median {p['median_db']:+.2f} dB >= {SAME_MEDIAN_DB}",
                    p["median_db"] >= SAME_MEDIAN_DB))
    leak_new = candidate["real"]["median_leakage_db"]["vocals"]
    leak_old = shipped["real"]["median_leakage_db"]["vocals"]
    out.append((f"real guitar into vocals {leak_new:.1f} dB <= {leak_old:.1f} + {SAME_LEAK_DB} dB",
                leak_new <= leak_old + SAME_LEAK_DB))
    return out


def main():
    same_network = "--same-network" in sys.argv[1:]
    args = [a for a in sys.argv[1:] if a != "--same-network"]
    if len(args) != 2:
        sys.exit("usage: ship_rule.py [--same-network] CANDIDATE SHIPPED")
    with open(args[0]) as f:
        candidate = json.load(f)
    with open(args[1]) as f:
        shipped = json.load(f)
    results = conditions(candidate, shipped, same_network=same_network)
    for what, holds in results:
        print(f"{'pass' if holds else 'FAIL'}  {what}")
    ok = all(holds for _, holds in results)
    print("ships" if ok else "does not ship")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
