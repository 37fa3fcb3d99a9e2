"""What each choice of the shared network's recipe is worth, measured on a small scale.

    python3 -m models.train.studies.ablate [--steps 1000] [--hidden 128] [--threads 1] [--only NAME ...] [--out FILE]
              [--hold-kits KIT ...] [--pair NAME]

Trains a small shared network (the same code as train_shared.py, a narrower trunk and a
short cosine) once for the full recipe and once for each variant that takes one choice
away, all from the same seed on the same batches, and validates each on the validation
songs as train_shared.py does: median SDR and gap per figure, the mean gap, the leakage of
driven guitar into vocals, the SDR over the held-out real soundtrack and the leakage of the
isolated real guitar tracks into the vocals (ROOT/real/, as scripts/eval-quality measures
it through the library). Variants:

    recipe        softmax masks that add up, phase-sensitive targets, real soundtracks in
                  20 % of the items, the loss counting the instrumental
    magnitude     targets |S| instead of the phase-sensitive ones
    independent   a sigmoid mask per stem (masks need not add up; the instrumental is
                  the sum of other, bass and drums, as for separately trained models)
    no-music      no real soundtracks
    no-instr      the loss without the instrumental
    equalisers    one choice added instead: every stem through a random equaliser of its
                  own in half of the items (train_shared.py --p-eq 0.5)
    stem-scale    one choice added instead: each stem's error over its own energy, not the
                  mixture's (joint_loss scale="stem")
    batch-scale   one choice added instead: each item's error over the batch's mean mixture
                  energy, not its own (joint_loss scale="batch"): loud items weigh more
    guitar-alone  one choice changed: the 'other' stem alone (vocals silent) in 30 % of the
                  items instead of 10 %
    more-music    one choice changed: real soundtracks in 40 % of the items instead of 20 %
    before-r6     the training songs of renderers 2-5 only (700-2,399), without renderer
                  6's voices, words and FM soundfont and renderer 7's STK instruments
    wide-head     one choice changed: twice the head's features (--head), through which
                  every stem's mask of every bin passes
    wide-trunk    one choice changed: twice the trunk's features (--hidden), about as many
                  weights as wide-head (2.66 M and 2.73 M against 1.67 M by default)
    guitar-alone-20  the 'other' stem alone in 20 % of the items
    head-and-guitar  two choices changed together: 1.5 times the head's features (96, not 64)
                  and the 'other' stem alone in 20 % of the items
    local-path    one choice added: a local path, every logit also a convolution of the
                  log-magnitudes of the 9 bins around it in its frame (SharedNet local=9)
    local-path-5  the same over 5 bins
    local-and-guitar  two choices changed together: the local path over 9 bins and the
                  'other' stem alone in 20 % of the items
    local-5x3     the local path over 5 bins of the frame and of the one on either side
                  (SharedNet local=5, local_frames=3)
    current       the recipe of the decays since the tenth: the local path over 9 bins,
                  equalisers in half of the items, the 'other' stem alone in 15 %, on the
                  training songs 500-5,399 that the decays train on
    dynamics      current, and the drums through a compressor and saturation of their own
                  in half of the items (batches.dynamics)
    before-r8     current on the training songs before renderer 8's assembled and varied
                  kits (500-4,399)
    kits-heard    current, trained on the songs of the --hold-kits kits as well
    two-kits      current, and in 30 % of the items a second song's drums join the drums
                  (batches p_two_kits)
    wide-drums-eq current, with the drums' equaliser bells of +-12 dB, not +-6
    synth-kits    current, and in 25 % of the items the drums a loop on a kit synthesised
                  from random parameters (models/data/drumsynth.py)
    synth-r9      current on the training songs 500-6,399: renderer 9's songs as well, a
                  share of whose Hydrogen kits are synthesised kits playing the song's score
    real-kits-r9  the control: the same songs without those played on synthesised kits
    gated-local   synth-r9 with a gated local path: 16 local features, mixed into each
                  logit with weights the head computes for every frame (SharedNet local_gates=16)
    gated-local-8 the same with 8 local features, the size that fits the runtime budget
    no-dropout    gated-local-8 without dropout between the LSTM's layers (SharedNet's 0.3)
    loud-vocals   gated-local-8 with the vocals' own gain in an item drawn from +-10 dB, not
                  +-5: more items whose voice sits over the rest, or far under it
    eleventh-data the eleventh generation's data: renderers 8-11's songs (4,400-6,999 and
                  7,400-7,799), the 'other' stem alone in 45 % of the items, a real
                  soundtrack in 30 % of them, drawn from every screened training package
    eleventh-music-20  the same with a real soundtrack in 20 % of the items, as before
    eleventh-old-music the same with the soundtracks of the packages trained on before the
                  eleventh generation only (not models.eval.real_bass.NEW_PACKAGES)
    eleventh-no-r11    the same without renderer 11's songs (7,400-7,799: more speakers' words)

With --hold-kits the networks are trained without the training songs whose drums play any
piece of those Hydrogen kits and validated only on the validation songs that play them:
the kits a network never heard, as the test songs' kits are, on the training families and
without reading a test song (kits-heard is the control: how much hearing the kits is worth).

A small network trained briefly tells which way a choice goes and roughly how far, not
what it is worth at full size and length. Results go to --out (default
~/.cache/stemforge/train/ablate/results.json), one entry per variant, kept across runs so
that an interrupted study resumes with the variants not yet done; each trained network is
kept beside it (<name>.pt), so that a run stopped while scoring scores it again without
training it again. Scoring holds the validation songs, about 4 GB with --valid-songs 30
and 6.5 GB with 60.
"""
import argparse
import json
import os
import sys

import torch

from models.train.batches import BELL_DB, GAIN_DB, JointBatcher, Recording
from models.train.sharednet import SharedNet
from models.train.common import STEMS, data_root, scan_songs, set_up_process
from models.train import train_shared as ts

from models.data import realsing
from models.data.music import used_tracks
from models.eval.real_bass import NEW_PACKAGES
from models.train.realsing_valid import validate_realsing
from models.data.sources import MORE_INSTRUMENTS_FROM, hydrogen_kits

VARIANTS = {
    "recipe": {},
    "magnitude": {"target": "magnitude"},
    "independent": {"masks": "sigmoid"},
    "no-music": {"p_music": 0.0},
    "no-instr": {"instrumental": False},
    "equalisers": {"p_eq": 0.5},
    "stem-scale": {"scale": "stem"},
    "batch-scale": {"scale": "batch"},
    "guitar-alone": {"p_only_other": 0.3},
    "more-music": {"p_music": 0.4},
    "before-r6": {"songs": (0, 2400)},
    "wide-head": {"head_times": 2.0},
    "wide-trunk": {"hidden_times": 2.0},
    "guitar-alone-20": {"p_only_other": 0.2},
    "head-and-guitar": {"head_times": 1.5, "p_only_other": 0.2},
    "local-path": {"local": 9},
    "local-path-5": {"local": 5},
    "local-and-guitar": {"local": 9, "p_only_other": 0.2},
    "local-5x3": {"local": 5, "local_frames": 3},
}
CURRENT = {"local": 9, "p_eq": 0.5, "p_only_other": 0.15, "songs": (500, 5400)}
VARIANTS.update({
    "current": CURRENT,
    "dynamics": dict(CURRENT, p_dynamics=0.5),
    "before-r8": dict(CURRENT, songs=(500, 4400)),
    "kits-heard": dict(CURRENT, heard=True),
    "two-kits": dict(CURRENT, p_two_kits=0.3),
    "wide-drums-eq": dict(CURRENT, drums_bell_db=12.0),
    "synth-kits": dict(CURRENT, p_synth_kits=0.25),
    "synth-r9": dict(CURRENT, songs=(500, 6400)),
    "real-kits-r9": dict(CURRENT, songs=(500, 6400), synth_songs=False),
    "gated-local": dict(CURRENT, songs=(500, 6400), local_gates=16),
    "gated-local-8": dict(CURRENT, songs=(500, 6400), local_gates=8),
})
VARIANTS["no-dropout"] = dict(VARIANTS["gated-local-8"], dropout=0.0)
VARIANTS["loud-vocals"] = dict(VARIANTS["gated-local-8"], vocals_gain_db=10.0)
ELEVENTH = dict(VARIANTS["gated-local-8"], songs=[(4400, 7000), (7400, 7800)], p_only_other=0.45, p_music=0.3)
VARIANTS.update({
    "eleventh-data": ELEVENTH,
    "eleventh-music-20": dict(ELEVENTH, p_music=0.2),
    "eleventh-old-music": dict(ELEVENTH, old_music=True),
    "eleventh-no-r11": dict(ELEVENTH, songs=(4400, 7000)),
})


def drums_of(song):
    """The drums' entry of a song's meta.json sources."""
    with open(os.path.join(song.path, "meta.json")) as f:
        return json.load(f)["sources"].get("drums") or {}


def plays_kits(song, kits):
    """Whether a song's drums play any piece of the Hydrogen kits `kits` (meta.json)."""
    drums = drums_of(song)
    played = {drums["kit"]} if drums.get("kind") == "hydrogen" else set()
    played |= {v.split(": ")[0] for v in (drums.get("pieces") or {}).values() if v and ": " in v}
    return bool(played & kits)


class IndependentNet(SharedNet):
    """The shared trunk with a sigmoid mask per stem and bin: four guesses that need not add up."""

    @staticmethod
    def activate(logits):
        return torch.sigmoid(logits)


def score(net, valid, refs, real_pairs, guitars, leak_songs, adds_up, data):
    """train_shared.py's validation figures, those over the held-out real soundtrack and the
    real guitar tracks' leakage into the vocals."""
    with torch.no_grad():
        result = ts.validate(net, valid, refs, leak_songs, adds_up=adds_up)
        result["real"] = ts.validate_real(net, real_pairs, adds_up)
        result["real_guitar_db"] = ts.validate_real_guitar(net, guitars)
    result["realsing"] = validate_realsing(net, data)
    return result


def run(name, opts, args, train_songs, music, valid, refs, real_pairs, guitars):
    torch.manual_seed(args.seed)
    settings = {k: getattr(args, k) for k in ("steps", "hidden", "layers", "head", "batch", "seed")}
    for k in ("hidden", "head"):
        settings[k] = round(settings[k] * opts.get(k + "_times", 1.0))
    for k in ("local", "local_frames", "local_gates"):
        if opts.get(k):
            settings[k] = opts[k]
    net = (IndependentNet if opts.get("masks") == "sigmoid" else SharedNet).from_config(settings)
    if "dropout" in opts:
        net.lstm.dropout = settings["dropout"] = opts["dropout"]
    saved = os.path.join(os.path.dirname(args.out), name + ".pt")
    kept = torch.load(saved) if os.path.exists(saved) else None
    if kept and kept.get("settings") == settings:  # trained before, its scoring interrupted
        net.load_state_dict(kept["model"])
        print(f"{name}: the trained network of {saved}", flush=True)
    else:
        train(net, name, opts, args, train_songs, music)
        torch.save({"settings": settings, "model": net.state_dict()}, saved)
    res = score(net, valid, refs, real_pairs, guitars, args.leak_songs, adds_up=opts.get("masks") != "sigmoid", data=args.data)
    return dict(res, hidden=settings["hidden"], head=settings["head"])


def train(net, name, opts, args, train_songs, music):
    p_drop = {s: 0.1 for s in STEMS}
    p_drop["vocals"] = 0.15
    train_songs = ts.kept_songs(train_songs, opts.get("songs"))
    if args.hold_kits and not opts.get("heard"):
        train_songs = [s for s in train_songs if not plays_kits(s, args.hold_kits)]
    if not opts.get("synth_songs", True):
        train_songs = [s for s in train_songs if drums_of(s).get("kind") != "synth"]
    if opts.get("old_music"):
        music = [Recording(p) for p in used_tracks(args.data, without=NEW_PACKAGES)]
    print(f"{name}: {len(train_songs)} training songs, {len(music)} soundtracks", flush=True)
    batcher = JointBatcher(train_songs, seed=args.seed * 1000003, batch=args.batch, p_drop=p_drop,
                           p_only_other=opts.get("p_only_other", 0.1), music=music, p_music=opts.get("p_music", 0.2),
                           target=opts.get("target", "psa"), p_eq=opts.get("p_eq", 0.0),
                           p_dynamics=opts.get("p_dynamics", 0.0), drums_bell_db=opts.get("drums_bell_db", BELL_DB),
                           p_two_kits=opts.get("p_two_kits", 0.0), p_synth_kits=opts.get("p_synth_kits", 0.0),
                           vocals_gain_db=opts.get("vocals_gain_db", GAIN_DB))
    ts.init_normalisation(net, batcher)
    sched = {"steps": args.steps, "lr": 1e-3, "lr_end": 2e-5, "warmup": 100, "ema": 0.998}
    opt = torch.optim.Adam(net.parameters(), lr=sched["lr"])
    batcher.start(workers=args.workers)
    net.train()
    try:
        for step in range(args.steps):
            loss, _ = ts.train_step(net, opt, ts.learning_rate(sched, step), batcher.next(),
                                    instrumental=opts.get("instrumental", True), scale=opts.get("scale", "mixture"))
            if (step + 1) % 250 == 0:
                print(f"{name}: step {step + 1} loss {float(loss):.4f}", flush=True)
    finally:
        batcher.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--steps", type=int, default=1000)
    p.add_argument("--hidden", type=int, default=128)
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--head", type=int, default=64)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--workers", type=int, default=1)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--valid-songs", type=int, default=60)
    p.add_argument("--leak-songs", type=int, default=16)
    p.add_argument("--only", nargs="*", choices=list(VARIANTS), default=None)
    p.add_argument("--hold-kits", nargs="*", default=None, metavar="KIT")
    p.add_argument("--data", default=data_root())
    p.add_argument("--out", default=os.path.expanduser("~/.cache/stemforge/train/ablate/results.json"))
    p.add_argument("--pair", metavar="NAME", help="print every variant's paired difference from NAME's at the end")
    args = p.parse_args()
    args.hold_kits = set(args.hold_kits or ())
    unknown = args.hold_kits - set(hydrogen_kits("train", MORE_INSTRUMENTS_FROM))
    if unknown:
        p.error(f"--hold-kits: {', '.join(sorted(unknown))} not among the training songs' Hydrogen kits")
    set_up_process(args.threads)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    results = json.load(open(args.out)) if os.path.exists(args.out) else {}

    train_songs = scan_songs(os.path.join(args.data, "train"))
    music = [Recording(p) for p in used_tracks(args.data)]
    valid = ts.load_valid(args, (lambda s: plays_kits(s, args.hold_kits)) if args.hold_kits else None)
    if not valid:
        sys.exit("ablate.py: no validation song plays the --hold-kits kits")
    print(f"{len(valid)} validation songs", flush=True)
    refs = ts.references(valid, os.path.join(os.path.dirname(args.out), "references.json"))
    real_pairs = ts.load_real_valid(args, valid)
    guitars = ts.load_real_guitar(args.data)
    for name in args.only or VARIANTS:
        if name in results:
            continue
        res = run(name, VARIANTS[name], args, train_songs, music, valid, refs, real_pairs, guitars)
        results[name] = {"steps": args.steps, **res}
        with open(args.out + ".tmp", "w") as f:
            json.dump(results, f)
        os.replace(args.out + ".tmp", args.out)
        print(name, " ".join(f"{fig} {res[fig]['sdr']:.2f} ({res[fig]['gap_ratio']:.3f})" for fig in ts.FIGURES),
              f"mean gap {res['mean_gap']:.4f} leak {res['leak_db']['vocals']:.1f} "
              f"real {res['real'][0]:.2f}/{res['real'][1]:.2f} real guitar {res['real_guitar_db']['median']:.1f} "
              f"({' '.join(f'{v:.1f}' for v in res['real_guitar_db']['tracks'].values())})"
              + (" real singing " + "/".join(f"{res['realsing'][f]['gap_ratio']:.3f}" for f in realsing.FIGURES)
                 if res.get("realsing") else ""), flush=True)
    if args.pair:
        print_pairs(results, args.pair)


def print_pairs(results, base):
    """Per variant, the paired per-song difference `base` minus variant: median dB and on
    how many songs `base` is better (positive: what the variant changed helps)."""
    if base not in results:
        sys.exit(f"ablate.py: --pair {base}: no result of that variant yet")
    for name, res in results.items():
        if name == base or len(res[ts.FIGURES[0]]["songs"]) != len(results[base][ts.FIGURES[0]]["songs"]):
            continue
        line = (f"{base} minus {name}: " + ", ".join(ts.paired_cells(results[base], res)) +
                f", mean gap {results[base]['mean_gap'] - res['mean_gap']:+.4f}")
        if res.get("realsing") and results[base].get("realsing"):
            line += " real singing " + "/".join(
                f"{results[base]['realsing'][f]['gap_ratio'] - res['realsing'][f]['gap_ratio']:+.3f}" for f in realsing.FIGURES)
        print(line)


if __name__ == "__main__":
    main()
