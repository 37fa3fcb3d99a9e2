"""Whether trained models may replace the shipped ones, by the rule fixed before their
training (models/JOURNAL.md gives each generation's as it was fixed).

    python3 -m models.train.ship_rule [--rule eleventh|tenth] [--guitar REAL_GUITAR.json]
                                      [--budget BUDGET.json] [--same-network] CANDIDATE SHIPPED

CANDIDATE: the quality.json of `scripts/eval-quality --split valid --range 0:140` (every
validation song, all its renderers, and the real-singing validation) on the new models,
scored --against SHIPPED, the quality.json of the shipped models on the same songs.
Prints every condition; exits 0 when all hold, 1 when one fails.

--rule eleventh (the default; the eleventh generation's, fixed 2027-01-04): for each of
vocals, other, bass, drums and the instrumental the paired per-song difference has a median
of at least 0 dB; on the real-singing validation the vocals' gap closed beats the shipped
models' and the instrumental's is no lower; the real guitar stretch by stretch (--guitar,
below); and the runtime budget (--budget: the JSON of `scripts/bench/budget --models
CANDIDATE-MODELS --out`): all five stems at most BUDGET["five"] times the shipped files'
wall time, --two-stems at most BUDGET["two"] times (medians of the pairs), each file at
most BUDGET["mb"] MB, a 60-minute input in at most BUDGET["peak_mib"] MiB.

--rule tenth (decays of one network, up to the tenth generation): the mean gap closed of
the five figures (ratio-mask ceiling) beats the shipped models'; for the vocals and the
instrumental the paired per-song difference has a median above 0 and more than half of the
songs improve; the median leakage of the real guitar tracks into the vocals is no higher
than the shipped models'.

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

from models.train.export import MAX_BYTES
from models.train.train_shared import FIGURES

RULES = ("tenth", "eleventh")
PAIRED = ["vocals", "instrumental"]
SAME_MEDIAN_DB, SAME_GAP, SAME_LEAK_DB = -0.05, 0.005, 0.5
GUITAR_SLACK_DB, GUITAR_TRACK_DB, SIGN_TEST_P = 1.0, 3.0, 0.05
# The runtime budget against the tenth generation's four files (scripts/bench/budget measures it),
# which are models/ of commit BUDGET_AGAINST.
BUDGET = {"five": 2.0, "two": 3.0, "mb": MAX_BYTES / 1e6, "peak_mib": 600.0}
BUDGET_AGAINST = "013058b"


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


def conditions(candidate, shipped, same_network=False, guitar=None, rule=RULES[-1], budget=None):
    """[(what, holds)] of a rule for two quality.json contents; `guitar`: the candidate's
    stretches against the shipped network's ({"more", "stretches"} of real_guitar.py);
    `budget`: the candidate's cost (the JSON of scripts/bench/budget --out)."""
    songs = [s["id"] for s in candidate["per_song"]]
    if not candidate.get("against") or [s["id"] for s in shipped["per_song"]] != songs:
        sys.exit("ship_rule.py: CANDIDATE must be scored --against SHIPPED, on the same songs")
    if same_network:
        return same_conditions(candidate, shipped)
    if rule == "eleventh":
        return eleventh_conditions(candidate, shipped, guitar, budget)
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
    return out + guitar_conditions(candidate, shipped, guitar)


def eleventh_conditions(candidate, shipped, guitar, budget):
    if guitar is None or budget is None:
        sys.exit("ship_rule.py: the eleventh generation's rule needs --guitar and --budget")
    out = []
    for f in FIGURES:
        p = candidate["against"]["paired"][f]
        out.append((f"{f}: paired median {p['median_db']:+.2f} dB >= 0", p["median_db"] >= 0))
    if not candidate.get("realsing") or not shipped.get("realsing"):
        sys.exit("ship_rule.py: CANDIDATE and SHIPPED must both hold the real-singing validation "
                 "(scripts/eval-quality without --no-real, on data with models/data/realsing.py's songs)")
    for f, better in (("vocals", True), ("instrumental", False)):
        new, old = candidate["realsing"][f]["gap_ratio"], shipped["realsing"][f]["gap_ratio"]
        out.append((f"real singing, {f}: gap closed {new:.3f} {'>' if better else '>='} {old:.3f}",
                    new > old if better else new >= old))
    out += guitar_conditions(candidate, shipped, guitar)
    five, two = statistics.median(budget["five"]), statistics.median(budget["two"])
    out.append((f"all five stems {five:.2f}x the shipped files' time <= {BUDGET['five']}x", five <= BUDGET["five"]))
    out.append((f"--two-stems {two:.2f}x <= {BUDGET['two']}x", two <= BUDGET["two"]))
    biggest = max(budget["stem_mb"], budget["joint_mb"] or 0.0)
    out.append((f"largest file {biggest:.1f} MB <= {BUDGET['mb']:.0f} MB", biggest <= BUDGET["mb"]))
    peak = budget["peak_mib"]
    out.append((f"60-minute peak {'not measured' if peak is None else f'{peak:.0f} MiB'} <= "
                f"{BUDGET['peak_mib']:.0f} MiB", peak is not None and peak <= BUDGET["peak_mib"]))
    return out


def guitar_conditions(candidate, shipped, guitar):
    """The real guitar stretch by stretch, and the guards through the library."""
    out = []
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
    p.add_argument("--budget", help="scripts/bench/budget --out of the candidate's models")
    p.add_argument("--rule", choices=RULES, default=RULES[-1])
    args = p.parse_args()
    with open(args.candidate) as f:
        candidate = json.load(f)
    with open(args.shipped) as f:
        shipped = json.load(f)

    def entries(path, key, count, why):
        """The list under key of the JSON file at path, which must hold count entries."""
        with open(path) as f:
            found = json.load(f)[key]
        if len(found) != count:
            p.error(why)
        return found

    guitar = budget = None
    if args.guitar:
        guitar = entries(args.guitar, "checkpoints", 2, "--guitar: real_guitar.py must have run on the shipped "
                         "network and the candidate, in that order")[1]["against_first"]
    if args.budget:
        budget = entries(args.budget, "rows", 1, "--budget: scripts/bench/budget must have measured the "
                         "candidate's models alone (--models)")[0]
    results = conditions(candidate, shipped, same_network=args.same_network, guitar=guitar, rule=args.rule,
                         budget=budget)
    for what, holds in results:
        print(f"{'pass' if holds else 'FAIL'}  {what}")
    ok = all(holds for _, holds in results)
    print("ships" if ok else "does not ship")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
