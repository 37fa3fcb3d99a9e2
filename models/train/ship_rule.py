"""Whether trained models may replace the shipped ones, by the rule fixed before their
training (the model card's "Checkpoints, validation and the rule for the shipped weights").

    python3 -m models.train.ship_rule [--same-network] [--guitar REAL_GUITAR.json] CANDIDATE SHIPPED

CANDIDATE: the quality.json of `scripts/eval-quality --split valid --range 0:140` (every
validation song, all four renderers) on the new models, scored --against SHIPPED, the
quality.json of the shipped models on the same songs.
The rule: the mean gap closed of the five figures (ratio-mask ceiling) beats the shipped
models'; for the vocals and the instrumental the paired per-song difference has a median
above 0 and more than half of the songs improve; the median leakage of the real guitar
tracks into the vocals is no higher than the shipped models'. Prints every condition;
exits 0 when all hold, 1 when one fails.

With --guitar (the JSON of `real_guitar.py SHIPPED-FLOAT CANDIDATE-CHECKPOINT --out`) the
real guitar is judged stretch by stretch instead, as four tracks make a noisy median: the
candidate leaks more than the shipped network in no more of the ~80 stretches than a
one-sided sign test at 5 % allows; through the library, the mean of the tracks is at most
GUITAR_SLACK_DB above the shipped models' mean and no track more than GUITAR_TRACK_DB above
the same track's (a guard against a large jump that the middle tracks alone do not decide).

With --same-network the candidate is the shipped network stored another way (8-bit
weights): it need not be better, only lose nothing a listener could hear. Every figure's
paired median at least -0.05 dB, the mean gap closed at most 0.005 lower, the leakage into
the vocals at most 0.5 dB higher.
"""
import argparse
import json
import math
import statistics
import sys

from models.train.train_shared import FIGURES

PAIRED = ["vocals", "instrumental"]
SAME_MEDIAN_DB, SAME_GAP, SAME_LEAK_DB = -0.05, 0.005, 0.5
GUITAR_SLACK_DB, GUITAR_TRACK_DB, SIGN_TEST_P = 1.0, 3.0, 0.05


def sign_test_limit(n, p=SIGN_TEST_P):
    """The most of n paired stretches that may leak more while a one-sided sign test still
    finds no drift at level p: the largest k with P(X >= k) > p for X ~ Binomial(n, 1/2)."""
    tail = 1.0  # P(X >= k)
    for k in range(n + 1):
        if tail <= p:
            return k - 1
        tail -= math.comb(n, k) / 2 ** n
    return n


def mean_gap(quality):
    return statistics.mean(quality["summary"][f]["gap_closed"]["sdr"] for f in FIGURES)


def conditions(candidate, shipped, same_network=False, guitar=None):
    """[(what, holds)] of the rule for two quality.json contents; `guitar`: the candidate's
    stretches against the shipped network's ({"more", "stretches"} of real_guitar.py)."""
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
    if guitar is None:
        leak_new = candidate["real"]["median_leakage_db"]["vocals"]
        leak_old = shipped["real"]["median_leakage_db"]["vocals"]
        out.append((f"real guitar into vocals {leak_new:.1f} dB <= {leak_old:.1f} dB", leak_new <= leak_old))
        return out
    limit = sign_test_limit(guitar["stretches"])
    out.append((f"real guitar: more leakage in {guitar['more']} of {guitar['stretches']} stretches <= {limit}",
                guitar["more"] <= limit))
    tracks_new, tracks_old = guitar_tracks(candidate), guitar_tracks(shipped)
    if sorted(tracks_new) != sorted(tracks_old):
        sys.exit("ship_rule.py: CANDIDATE and SHIPPED must be scored on the same real guitar tracks")
    mean_new, mean_old = statistics.mean(tracks_new.values()), statistics.mean(tracks_old.values())
    out.append((f"real guitar into vocals, mean of the tracks {mean_new:.1f} dB <= {mean_old:.1f} + "
                f"{GUITAR_SLACK_DB} dB", mean_new <= mean_old + GUITAR_SLACK_DB))
    worst = max(tracks_new, key=lambda t: tracks_new[t] - tracks_old[t])
    rise = tracks_new[worst] - tracks_old[worst]
    out.append((f"real guitar into vocals, most on one track ({worst}) {rise:+.1f} dB <= {GUITAR_TRACK_DB} dB",
                rise <= GUITAR_TRACK_DB))
    return out


def guitar_tracks(quality):
    """{track: leakage into the vocals in dB} of a quality.json's real guitar tracks."""
    return {t["song"]: t["leakage_db"]["vocals"] for t in quality["real"]["songs"]}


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
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("candidate")
    p.add_argument("shipped")
    p.add_argument("--same-network", action="store_true")
    p.add_argument("--guitar", help="real_guitar.py --out of the shipped float network and the candidate")
    args = p.parse_args()
    with open(args.candidate) as f:
        candidate = json.load(f)
    with open(args.shipped) as f:
        shipped = json.load(f)
    guitar = None
    if args.guitar:
        with open(args.guitar) as f:
            runs = json.load(f)["checkpoints"]
        if len(runs) != 2:
            p.error("--guitar: real_guitar.py must have run on the shipped network and the candidate, in that order")
        guitar = runs[1]["against_first"]
    results = conditions(candidate, shipped, same_network=args.same_network, guitar=guitar)
    for what, holds in results:
        print(f"{'pass' if holds else 'FAIL'}  {what}")
    ok = all(holds for _, holds in results)
    print("ships" if ok else "does not ship")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
