"""Trains the shared four-stem network (sharednet.py), resumably, on one long schedule: one
stage of a recipe (recipe.py runs a generation's stages through this).

    python3 -m models.train.train_shared [--steps 60000] [--threads 2] [--threads-file FILE] [--ckpt-dir DIR]

The learning rate warms up over --warmup steps and then follows one cosine from --lr down
to --lr-end at --steps: one decay over the whole budget, never restarted. The schedule is
fixed by the first run and kept in the checkpoint; later runs only resume it, or, once it
has ended, carry it on (--extend) along a second, shorter decay. Beside the
weights the trainer keeps a running average of them (EMA, --ema per step); validation,
the kept copies and the export use the average.

Checkpoints go to DIR (default ~/.cache/stemforge/train/shared/) every
--checkpoint-minutes: last.pt (weights, average, optimiser, step), written to a temporary
name and renamed, so a run may end at any moment and the next one resumes from last.pt.
The first checkpoint after every --validate-minutes of training (counted across runs) validates the average on the validation
songs and keeps it as ema-<step>.pt; the log (--log, default <ckpt-dir>/validation.tsv) gets one line per checkpoint: the
median SDR of each stem and of the instrumental (the mixture minus the vocals estimate),
the gap closed against the ratio-mask and the phase-sensitive ceilings, the leakage of an
isolated 'other' stem with a driven guitar into the vocals, bass and drums outputs, and
the training loss since the last line; and, on up to --leak-songs validation voices over
stretches of held-out real soundtracks (music.VALID_PACKAGES), the median SDR of the
vocals and of the instrumental; and the real-singing validation's (realsing_valid.py).

A fresh machine has no checkpoint: the first run starts from committed ONNX files (--init):
by default the latest validated milestone's average kept in models/train/resume/ (one
exported float stem file holds every weight, the step and the schedule; recipe.py names the
commit of each start), else models/ (8-bit files, refused with the reason). The file gives
every weight of the network; with --init none, a network of --hidden/--head/--local... (the
shipped one's size, sharednet.SHIPPED) starts new.

--max-steps N stops after N steps as a signal does (a checkpoint, no validation); the next
run resumes there.

--threads-file names a file holding a thread count; it is read every 50 steps, so the
threads can follow what else runs on the machine without a restart.
"""
import argparse
import contextlib
import copy
import json
import math
import os
import signal
import statistics
import sys
import time

import numpy as np
import torch

from stemforge import shared

from models import ROOT
from models.data.music import used_tracks
from models.eval import core as eval_core  # the benchmark's real songs and energy ratio
from models.train.batches import JointBatcher, Recording
from models.train.common import (SAMPLE_RATE, STEMS, data_root, ideal_mask, parameter_count, run_chunks, save,
                                 scan_songs, sdr, set_up_process, synthesise)
from models.train.realsing_valid import LOG_COLUMNS as REALSING_COLUMNS, log_cells as realsing_cells, validate_realsing
from models.train.sharednet import SHIPPED, SharedNet, from_onnx, onnx_weights, psa_oracle, separate_all, widen

HERE = os.path.dirname(os.path.abspath(__file__))
# One exported stem file of the latest validated milestone's average (recipe.publish_resume),
# committed so that the next machine's first run goes on from it.
RESUME_DIR = os.path.join(HERE, "resume")

FIGURES = STEMS + [shared.INSTRUMENTAL]
LEAK_STEMS = ["vocals", "bass", "drums"]
GUITAR_PLAYS = 1e-5  # mean square of a stretch of real guitar that counts as playing (-50 dBFS)
SCHEDULE_KEYS = ("steps", "lr", "lr_end", "warmup", "ema", "instrumental_from")
# How the items are built, changed from a step on by the flag of the same name and kept in
# the schedule, so that a resumed run goes on as the last one did (until a flag sets one,
# the batcher's own default holds): key, what it does.
ITEM_SHARES = (("p_eq", "pass through random equalisers"),
               ("p_only_other", "keep the 'other' stem alone"))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--steps", type=int, default=60000, help="length of the whole schedule (first run only)")
    p.add_argument("--reschedule", type=int, default=0,
                   help="on resuming, stretch or shorten the schedule to end at this step; refused if the "
                        "learning rate would jump by more than 5 %%, so the decay stays one curve")
    p.add_argument("--extend", type=int, default=0,
                   help="on resuming a finished schedule, train on to this step along a second, shorter "
                        "decay from --extend-lr (warm-up --extend-warmup steps) down to the same end rate")
    p.add_argument("--extend-lr", type=float, default=1.5e-4)
    p.add_argument("--extend-warmup", type=int, default=200)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--lr-end", type=float, default=2e-5)
    p.add_argument("--warmup", type=int, default=300)
    p.add_argument("--ema", type=float, default=0.9995, help="per-step decay of the weights' running average")
    p.add_argument("--instrumental-from", type=int, default=0,
                   help="the step from which the loss also counts the instrumental (see joint_loss; first run only)")
    p.add_argument("--count-instrumental", action="store_true",
                   help="on resuming a schedule whose loss does not count the instrumental, count it from now on")
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--threads-file", default=None)
    p.add_argument("--workers", type=int, default=3, help="threads that build batches")
    # A first run without committed weights builds the shipped network (sharednet.SHIPPED).
    p.add_argument("--hidden", type=int, default=SHIPPED["hidden"])
    p.add_argument("--layers", type=int, default=SHIPPED["layers"])
    p.add_argument("--head", type=int, default=SHIPPED["head"])
    p.add_argument("--local", type=int, default=SHIPPED["local"], help="bins of the local path (0: none)")
    p.add_argument("--local-frames", type=int, default=SHIPPED["local_frames"])
    p.add_argument("--local-gates", type=int, default=SHIPPED["local_gates"], help="gates on the local path (0: none)")
    p.add_argument("--widen", default=None, metavar="HIDDEN/HEAD[/LOCAL[xFRAMES][gGATES]]",
                   help="a first run from committed weights: widen the network to this size (e.g. 448/128; "
                        "448/128/9 also adds a local path of 9 bins, 448/128/5x3 one of 5 bins by 3 frames, "
                        "384/128/9g16 gates of 16 features on it), the new units starting silent (sharednet.widen)")
    p.add_argument("--checkpoint-minutes", type=float, default=8.0)
    p.add_argument("--validate-minutes", type=float, default=24.0,
                   help="validate at the first checkpoint this long after the last validation")
    p.add_argument("--valid-songs", type=int, default=60)
    p.add_argument("--leak-songs", type=int, default=16)
    p.add_argument("--ckpt-dir", default=os.path.expanduser("~/.cache/stemforge/train/shared"))
    p.add_argument("--log", default=None,
                   help="the validation log; kept in the schedule, so a resumed run goes on writing it "
                        "(default: the checkpoint's, else <ckpt-dir>/validation.tsv)")
    p.add_argument("--data", default=data_root())
    p.add_argument("--init", default=RESUME_DIR if os.path.exists(os.path.join(RESUME_DIR, "umxl_vocals.onnx"))
                   else os.path.join(ROOT, "models"),
                   help="the committed weights a first run starts from (a folder with umxl_vocals.onnx; "
                        "'none': a new network)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--p-only-other", type=float, default=None,
                   help="share of the items that keep only the 'other' stem, from now on (kept in the schedule; "
                        "default: as the schedule has it, else 0.1)")
    p.add_argument("--p-drop-vocals", type=float, default=0.15)
    p.add_argument("--p-drop", type=float, default=0.1, help="share of items without a given other stem")
    p.add_argument("--p-music", type=float, default=0.2,
                   help="share of items whose accompaniment is a real recording (models/data/music.py)")
    p.add_argument("--p-eq", type=float, default=None,
                   help="share of the items whose stems pass through random equalisers from now on (kept in the "
                        "schedule; default: as the schedule has it, else none)")
    p.add_argument("--dropout", type=float, default=None,
                   help="dropout between the LSTM's layers from now on (kept in the schedule; default: as the "
                        "schedule has it, else the network's own)")
    p.add_argument("--songs", default=None, metavar="START:END[,START:END...]",
                   help="train only on the training songs numbered START to END - 1, or within any of several "
                        "such ranges (kept in the schedule; default: as the schedule has it, else every song)")
    p.add_argument("--max-minutes", type=float, default=0, help="stop after this long (0: no limit)")
    p.add_argument("--max-steps", type=int, default=0,
                   help="stop after this many steps of this run, checkpointing without validation, as a stop "
                        "does (0: no limit; a smoke test's short run, resumed by the next)")
    return p.parse_args()


def item_shares(sched, args, step):
    """The schedule with the item shares that args sets (ITEM_SHARES; None keeps the schedule's)."""
    for key, what in ITEM_SHARES:
        share = getattr(args, key)
        if share is not None and sched.get(key) != share:
            print(f"from step {step} on, {share:.0%} of the items {what}", flush=True)
            sched = dict(sched, **{key: share})
    return sched


def learning_rate(sched, step):
    since = step - sched.get("rewarm_from", 0)
    if since < sched["warmup"]:
        return max(sched["lr_end"], schedule_rate(sched, step)) * (since + 1) / sched["warmup"]
    return schedule_rate(sched, step)


def extended(sched, step, steps, lr, warmup):
    """A finished schedule carried on from `step` to `steps`: a warm-up to `lr`, one more cosine."""
    return dict(sched, steps=steps, lr=lr, warmup=warmup, start=step, rewarm_from=step,
                extends={k: sched[k] for k in ("steps", "lr", "warmup")})


def schedule_rate(sched, step):
    start = sched.get("start", 0) + sched["warmup"]  # a schedule's extension starts at its old end
    t = min(1.0, max(0.0, (step - start) / max(1, sched["steps"] - start)))
    return sched["lr_end"] + 0.5 * (sched["lr"] - sched["lr_end"]) * (1 + math.cos(math.pi * t))


STEM_FLOOR = 0.05  # with scale="stem": the share of the mixture's energy added to a stem's own


def joint_loss(masks, mix, target, real, instrumental=False, scale="mixture"):
    """Squared error of the four masked magnitudes against their phase-sensitive targets,
    over the mixture's energy, per item; summed over the stems and averaged over items.
    With the mixture's phase this is the squared error of the complex estimates. Items with
    a real accompaniment (`real`) have targets for the vocals and, in the slot of 'other',
    for the whole accompaniment, which the sum of the other three estimates must match.
    With `instrumental` the rendered items also count the instrumental, the library's fifth
    output, as the real items do: its estimate is the mixture minus the vocals estimate and
    its target the mixture minus the vocals target, so its error is the vocals' error again.
    With scale="stem" each error is over its own target's energy (plus STEM_FLOOR of the
    mixture's, so that a silent stem still counts) instead of the mixture's: the inverse of
    each figure's signal-to-distortion ratio, so quiet stems weigh as much as loud ones.
    With scale="batch" every item's error is over the batch's mean mixture energy: the
    loss is the batch's whole error over its whole energy, so loud items weigh more than
    quiet ones, as loud passages do in a whole song's SDR. Also gives the mean loss per
    stem over the rendered items (without that term)."""
    est = masks * mix.unsqueeze(1)
    err = ((est - target) ** 2).sum(dim=(2, 3, 4))  # [B, 4]
    energy = (mix ** 2).sum(dim=(1, 2, 3)).unsqueeze(1) + 1e-6
    inst_energy = energy
    if scale == "stem":
        inst_energy = ((mix - target[:, 0]) ** 2).sum(dim=(1, 2, 3)).unsqueeze(1) + STEM_FLOOR * energy
        energy = (target ** 2).sum(dim=(2, 3, 4)) + STEM_FLOOR * energy
    elif scale == "batch":
        energy = inst_energy = energy.mean().expand_as(energy)
    if bool(real.any()):
        idx = real.nonzero()[:, 0]
        acc = est[idx, 1:].sum(1)
        err_acc = ((acc - target[idx, 1]) ** 2).sum(dim=(1, 2, 3))
        keep = torch.ones_like(err)
        keep[idx, 1:] = 0.0
        err = err * keep
        err = err.index_put((idx, torch.ones_like(idx)), err_acc)
    per_item = err / energy
    rendered = per_item[~real]
    per_stem = rendered.mean(0).detach() if len(rendered) else torch.full((4,), float("nan"))
    total = per_item.sum(1)
    if instrumental:
        inst = err[:, 0] / inst_energy[:, 0]
        total = total + torch.where(real, torch.zeros_like(total), inst)
    return total.mean(), per_stem


def train_step(net, opt, lr, batch, instrumental, scale="mixture"):
    """One optimiser step on a batch (mix, target, real) at learning rate lr, the gradient
    norm clipped at 5. Gives joint_loss's (loss, per-stem loss)."""
    for g in opt.param_groups:
        g["lr"] = lr
    mix, target, real = batch
    loss, per_stem = joint_loss(net(mix), mix, target, real, instrumental=instrumental, scale=scale)
    opt.zero_grad()
    loss.backward()
    torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
    opt.step()
    return loss, per_stem


def driven_other(song):
    """Whether a validation song's 'other' stem holds a driven guitar or lead."""
    with open(os.path.join(song.path, "meta.json")) as f:
        meta = json.load(f)
    return any("drive_db" in part for part in meta.get("fx", {}).get("other", []))


def load_valid(args, keep=None):
    """The first --valid-songs validation songs (of those `keep` keeps, if given)."""
    songs = [s for s in scan_songs(os.path.join(args.data, "valid")) if keep is None or keep(s)][:args.valid_songs]
    valid = []
    for song in songs:
        stems = torch.stack([torch.from_numpy(song.read(s, 0, song.n)) for s in STEMS])
        valid.append((song.name, stems, driven_other(song)))
    return valid


def load_real_valid(args, valid, seconds=30.0):
    """Validation pairs over real accompaniment: the vocals of up to --leak-songs validation
    songs over a stretch of a held-out soundtrack (music.VALID_PACKAGES), 3 dB above the
    voice's level, [(voice, music)], each [2, samples]."""
    tracks = [Recording(p) for p in used_tracks(args.data, "valid")]
    pairs = []
    n = int(seconds * SAMPLE_RATE)
    for name, stems, _ in valid:
        if not tracks or len(pairs) >= args.leak_songs:
            break
        voice = stems[0]
        on = (voice ** 2).mean(0) > 1e-7
        if on.float().mean() < 0.3:
            continue
        start = int(torch.nonzero(on)[0])
        voice = voice[:, start:start + n]
        rec = tracks[len(pairs) % len(tracks)]
        music = torch.from_numpy(rec.read(None, min(rec.n // 3, max(0, rec.n - n)), voice.shape[1]))
        v_rms, m_rms = float(voice.pow(2).mean().sqrt()), float(music.pow(2).mean().sqrt())
        if v_rms > 0 and m_rms > 0:
            pairs.append((voice, music * (v_rms / m_rms * 10 ** (3 / 20))))
    return pairs


def references(valid, cache_path):
    """Per song and figure: the floor (the mixture as the estimate), the ratio-mask ceiling
    and the phase-sensitive ceiling. Kept in a file: they depend only on the songs."""
    cache = {}
    if os.path.exists(cache_path):
        with open(cache_path) as f:
            cache = json.load(f)
    changed = False
    for name, stems, _ in valid:
        if name in cache:
            continue
        mix = stems.sum(0)
        row = {}
        for fig in FIGURES:
            target = stems[1:].sum(0) if fig == shared.INSTRUMENTAL else stems[STEMS.index(fig)]
            row[fig] = {"mix": sdr(target, mix), "ratio": sdr(target, ideal_mask(mix, target)),
                        "psa": sdr(target, psa_oracle(mix, target))}
        cache[name] = row
        changed = True
    if changed:
        with open(cache_path + ".tmp", "w") as f:
            json.dump(cache, f)
        os.replace(cache_path + ".tmp", cache_path)
    return cache


@contextlib.contextmanager
def evaluating(net):
    """The network in eval mode for the block (batch norm on its running statistics, no
    dropout), then in the mode it was in. In train mode every batch that passes through it
    would move the running statistics, and the average kept after a validation would no
    longer be the one validated."""
    was = net.training
    net.eval()
    try:
        yield net
    finally:
        net.train(was)


def validate_real(net, pairs, adds_up=True):
    """Median SDR of the vocals and of the instrumental over real accompaniment (the
    instrumental as in validate)."""
    voc, inst = [], []
    with evaluating(net):
        for voice, music in pairs:
            mix = voice + music
            est = separate_all(net, mix)
            voc.append(sdr(voice, est[0]))
            inst.append(sdr(music, (mix - est[0]) if adds_up else est[1:].sum(0)))
    if not pairs:
        return float("nan"), float("nan")
    return statistics.median(voc), statistics.median(inst)


def load_real_guitar(data):
    """{song: [2, samples]} of the benchmark's isolated real lead-guitar tracks
    (eval_core.real_guitar_songs), or {} when there are none."""
    tracks = {}
    for name in eval_core.real_guitar_songs(data):
        rec = Recording(os.path.join(data, "real", name, "guitar.wav"))
        tracks[name] = torch.from_numpy(rec.read(None, 0, rec.n))
    return tracks


def validate_real_guitar(net, tracks, seconds=10.0):
    """The leakage of each real guitar track, separated alone, into the vocals output (dB of
    its energy), their median (what scripts/eval-quality measures through the library), and
    the same per stretch of `seconds` where the guitar plays (mean square above
    GUITAR_PLAYS): four tracks make a noisy median, their stretches a paired comparison."""
    leak, stretches = {}, []
    n = int(seconds * SAMPLE_RATE)
    with evaluating(net):
        for name, guitar in tracks.items():
            spec, masks = run_chunks(net, guitar)  # the vocals alone: a whole track's four stems weigh GBs
            vocals = synthesise(masks[STEMS.index("vocals")] * spec, guitar.shape[-1]).double()
            del spec, masks
            vocals, guitar = vocals.numpy(), guitar.double().numpy()
            leak[name] = eval_core.energy_db(vocals, guitar)
            for i in range(0, guitar.shape[1] - n + 1, n):
                if float((guitar[:, i:i + n] ** 2).mean()) > GUITAR_PLAYS:
                    stretches.append(eval_core.energy_db(vocals[:, i:i + n], guitar[:, i:i + n]))
    return {"tracks": leak, "median": statistics.median(leak.values()) if leak else float("nan"),
            "stretches": stretches}


def validate(net, valid, refs, leak_songs, adds_up=True):
    """Median SDR of every figure, gaps against both ceilings, and the median leakage (dB)
    of the driven 'other' stems alone into the vocals, bass and drums outputs. The
    instrumental is the mixture minus the vocals estimate, or, for masks that need not add
    up (not `adds_up`), the sum of the other three estimates, as the library mixes it."""
    with evaluating(net):
        return summarise(*separate_valid(net, valid, refs, leak_songs, adds_up))


def separate_valid(net, valid, refs, leak_songs, adds_up=True):
    per = {fig: [] for fig in FIGURES}
    leak = {s: [] for s in LEAK_STEMS}
    for name, stems, driven in valid:
        mix = stems.sum(0)
        est = separate_all(net, mix)
        for fig in FIGURES:
            if fig == shared.INSTRUMENTAL:
                target, guess = stems[1:].sum(0), (mix - est[0]) if adds_up else est[1:].sum(0)
            else:
                k = STEMS.index(fig)
                target, guess = stems[k], est[k]
            r = refs[name][fig]
            per[fig].append((sdr(target, guess), r["mix"], r["ratio"], r["psa"]))
        if driven and len(leak["vocals"]) < leak_songs:
            other = stems[STEMS.index("other")]
            out = separate_all(net, other)
            for s in LEAK_STEMS:
                leak[s].append(eval_core.energy_db(out[STEMS.index(s)].double().numpy(), other.double().numpy()))
    return per, leak


def summarise(per, leak):
    result = {}
    for fig, rows in per.items():
        model, floor, ratio, psa = (statistics.median(c) for c in zip(*rows))
        result[fig] = {"sdr": model, "mix": floor, "ratio": ratio, "psa": psa,
                       "gap_ratio": (model - floor) / (ratio - floor), "gap_psa": (model - floor) / (psa - floor),
                       "songs": [round(r[0], 3) for r in rows]}
    result["leak_db"] = {s: statistics.median(v) if v else float("nan") for s, v in leak.items()}
    result["leak_songs"] = len(leak["vocals"])
    result["mean_gap"] = statistics.mean(result[f]["gap_ratio"] for f in FIGURES)
    return result


def paired_cells(result, against):
    """Per figure of two validate results on the same songs, the paired per-song difference
    result minus against: "vocals +0.05 (18 of 30)", the median dB and on how many songs
    `result` is better."""
    cells = []
    for fig in FIGURES:
        d = [a - b for a, b in zip(result[fig]["songs"], against[fig]["songs"])]
        cells.append(f"{fig} {statistics.median(d):+.2f} ({sum(x > 0 for x in d)} of {len(d)})")
    return cells


def init_normalisation(net, batcher, batches=24):
    with torch.no_grad():
        feats = torch.cat([net.features(batcher.make()[0]).reshape(-1, 2 * net.crop) for _ in range(batches)])
        net.in_mean.copy_(feats.mean(0))
        net.in_scale.copy_(1.0 / feats.std(0).clamp_min(1e-3))


def initialise(net, args, batcher):
    """Weights of a first run: the committed shared network (with the step and schedule it
    was exported at, and its size); with --init none, a new network whose input
    standardisation is measured on the batches. Gives (network, how, step, schedule or None,
    training seconds)."""
    path = os.path.join(args.init, "umxl_vocals.onnx")
    if args.init != "none" and not os.path.exists(path):
        sys.exit(f"train_shared.py: no {path} to start from (--init none starts a new network)")
    if args.init != "none":
        weights, meta = onnx_weights(path)
        if json.loads(meta.get("stemforge.weights", '"float32"')) != "float32":
            sys.exit(f"train_shared.py: {path} holds 8-bit weights, which training cannot start from; "
                     f"export the network with --float (models/train/resume/ holds such a file)")
        if "net.fc3.weight" not in weights:
            sys.exit(f"train_shared.py: {path} holds no shared network (the first generation's per-stem "
                     f"files are no start for it)")
        net = from_onnx(path)
        step = int(json.loads(meta.get("stemforge.step", "0")))
        sched = json.loads(meta["stemforge.schedule"]) if meta.get("stemforge.schedule") not in (None, "null") \
            else None
        if sched:  # a fresh optimiser: warm up again from where the schedule stood
            sched["rewarm_from"] = step
        seconds = float(json.loads(meta.get("stemforge.train_seconds", "0")))
        return net, f"every weight from {path} (step {step})", step, sched, seconds
    init_normalisation(net, batcher)
    return net, "input standardisation measured on training batches, the rest new", 0, None, 0.0


def log_line(path, step, elapsed, lr, loss, stem_loss, res, train_songs):
    """Appends one line to the log; a log written with fewer columns is rewritten first with
    the new header, the missing figures as nan."""
    head = ["time_utc", "step", "train_hours", "lr", "train_loss"] + [f"loss_{s}" for s in STEMS]
    for fig in FIGURES:
        head += [f"{fig}_sdr", f"{fig}_gap_ratio", f"{fig}_gap_psa"]
    head += [f"leak_{s}_db" for s in LEAK_STEMS] + ["mean_gap", "train_songs", "real_vocals_sdr",
                                                    "real_instrumental_sdr"] + REALSING_COLUMNS
    row = [time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()), str(step), f"{elapsed / 3600:.3f}", f"{lr:.2e}",
           f"{loss:.5f}"] + [f"{x:.5f}" for x in stem_loss]
    for fig in FIGURES:
        row += [f"{res[fig]['sdr']:.3f}", f"{res[fig]['gap_ratio']:.3f}", f"{res[fig]['gap_psa']:.3f}"]
    row += [f"{res['leak_db'][s]:.2f}" for s in LEAK_STEMS] + [f"{res['mean_gap']:.4f}", str(train_songs),
                                                                f"{res['real'][0]:.3f}", f"{res['real'][1]:.3f}"]
    row += realsing_cells(res.get("realsing"))
    old = []
    if os.path.exists(path):
        with open(path) as f:
            old = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    if not old or old[0] != head:
        with open(path + ".tmp", "w") as f:
            f.write("\t".join(head) + "\n")
            for r in old[1:]:
                cells = dict(zip(old[0], r))
                f.write("\t".join(cells.get(h, "nan") for h in head) + "\n")
        os.replace(path + ".tmp", path)
    with open(path, "a") as f:
        f.write("\t".join(row) + "\n")
    return "\t".join(row)


def widened_size(net, text):
    """(net's size, the size --widen asks for), each [hidden, head, local bins, local frames,
    local gates]; what the text leaves out stays as in net: '448/128', '384/128/9',
    '384/128/5x3', '384/128/9g16'."""
    old = [net.hidden, net.head, net.local, net.local_frames, net.local_gates]
    parts = text.split("/")
    path, _, gates = (parts[2] if len(parts) > 2 else "").partition("g")
    size = [int(v) for v in parts[:2] + (path.split("x") if path else [])]
    return old, size + old[len(size):4] + [int(gates) if gates else old[4]]


def song_range(text):
    """'2000:3400' -> [(2000, 3400)]: the songs numbered 2000 to 3399; several ranges are
    joined by commas ('4400:7000,7400:7800')."""
    try:
        spans = [tuple(int(v) for v in part.split(":")) for part in text.split(",")]
    except ValueError:
        spans = [()]
    if any(len(span) != 2 or span[0] >= span[1] for span in spans):
        sys.exit(f"{os.path.basename(sys.argv[0])}: a range of songs is START:END (several joined by "
                 f"commas), not {text}")
    return spans


def kept_songs(songs, span):
    """The songs numbered within span: [lo, hi), or a list of such ranges (every song when
    span is None)."""
    if span is None:
        return songs
    spans = [span] if isinstance(span[0], int) else span
    return [s for s in songs if any(lo <= int(s.name.rsplit("_", 1)[-1]) < hi for lo, hi in spans)]


def main():
    args = parse_args()
    set_up_process(args.threads)
    os.makedirs(args.ckpt_dir, exist_ok=True)
    last_path = os.path.join(args.ckpt_dir, "last.pt")

    train_songs = scan_songs(os.path.join(args.data, "train"))
    if not train_songs:
        sys.exit(f"train_shared.py: no songs in {args.data}/train")
    valid = load_valid(args)
    refs = references(valid, os.path.join(args.ckpt_dir, "references.json"))
    real_valid = load_real_valid(args, valid)

    p_drop = {s: args.p_drop for s in STEMS}
    p_drop["vocals"] = args.p_drop_vocals
    state = torch.load(last_path) if os.path.exists(last_path) else None
    sched = dict(state["schedule"]) if state else {k: getattr(args, k) for k in SCHEDULE_KEYS}
    step = state["step"] if state else 0
    music = [Recording(p) for p in used_tracks(args.data)]
    batcher = JointBatcher(train_songs, seed=args.seed * 1000003 + step, batch=args.batch, p_drop=p_drop,
                           music=music, p_music=args.p_music)
    cfg = state["config"] if state else {"hidden": args.hidden, "layers": args.layers, "head": args.head,
                                         "local": args.local, "local_frames": args.local_frames,
                                         "local_gates": args.local_gates}
    net = SharedNet.from_config(cfg)
    init_sched = None
    if state:
        net.load_state_dict(state["model"])
        elapsed = state["train_seconds"]
        how = f"resumed at step {step} ({elapsed / 3600:.2f} h trained)"
    else:
        net, how, step, init_sched, elapsed = initialise(net, args, batcher)
        sched = init_sched or sched
        if args.widen:
            old, size = widened_size(net, args.widen)
            how += f", widened from {old} to {size}"
            sched = dict(sched, widened={"from": old, "to": size, "at": step})
            hidden, head, local, frames, gates = size
            net = widen(net, hidden, head, seed=args.seed, local=local, local_frames=frames, local_gates=gates)
    opt = torch.optim.Adam(net.parameters(), lr=sched["lr"])
    ema = copy.deepcopy(net)
    if state:
        opt.load_state_dict(state["optimizer"])
        ema.load_state_dict(state["ema"])
    # a schedule of earlier training (the checkpoint's, or the committed file's) can be changed
    scheduled = state is not None or init_sched is not None
    if args.reschedule and scheduled and args.reschedule != sched["steps"]:
        new = dict(sched, steps=args.reschedule)
        before, after = learning_rate(sched, step), learning_rate(new, step)
        if abs(after - before) > 0.05 * before:
            sys.exit(f"train_shared.py: --reschedule {args.reschedule} would move the learning rate at step "
                     f"{step} from {before:.2e} to {after:.2e}")
        print(f"schedule now ends at step {args.reschedule} (was {sched['steps']})", flush=True)
        sched = new
    if args.extend and scheduled and step >= sched["steps"] and args.extend > step:
        print(f"schedule extended to step {args.extend}: from {args.extend_lr:.1e} down to {sched['lr_end']:.1e}",
              flush=True)
        sched = extended(sched, step, args.extend, args.extend_lr, args.extend_warmup)
    if args.count_instrumental and scheduled and "instrumental_from" not in sched:
        print(f"the loss counts the instrumental from step {step} on", flush=True)
        sched = dict(sched, instrumental_from=step)
    sched = item_shares(sched, args, step)
    if args.songs:
        sched = dict(sched, songs=[list(span) for span in song_range(args.songs)])
    if args.dropout is not None and sched.get("dropout", net.lstm.dropout) != args.dropout:
        print(f"from step {step} on, dropout {args.dropout:g} between the LSTM's layers", flush=True)
        sched = dict(sched, dropout=args.dropout)
    net.lstm.dropout = sched.get("dropout", net.lstm.dropout)
    span = sched.get("songs")
    train_songs = kept_songs(train_songs, span)
    if not train_songs:
        sys.exit(f"train_shared.py: no training songs numbered {span[0]} to {span[1] - 1} in {args.data}/train")
    batcher.songs = train_songs
    for key, _ in ITEM_SHARES:
        if key in sched:
            setattr(batcher, key, sched[key])
    # A first run writes a log of its own, not the one its committed start was trained with.
    log = args.log or (None if state else os.path.join(args.ckpt_dir, "validation.tsv"))
    if log:
        log = os.path.abspath(log)
        inside = os.path.commonpath([log, ROOT]) == ROOT
        sched = dict(sched, log=os.path.relpath(log, ROOT) if inside else log)
    log_path = os.path.join(ROOT, sched.get("log", os.path.join(args.ckpt_dir, "validation.tsv")))
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    for p in ema.parameters():
        p.requires_grad_(False)
    hours = sum(s.n for s in train_songs) / 44100 / 3600
    print(f"shared: {parameter_count(net)} parameters; {how}; {len(train_songs)} training songs ({hours:.2f} h), "
          f"{len(valid)} validation songs ({len(real_valid)} also over real accompaniment); "
          f"{len(music)} real accompaniment tracks "
          f"({sum(r.n for r in music) / 44100 / 3600:.2f} h, {batcher.p_music:.0%} of the items); schedule {sched}",
          flush=True)
    batcher.start(workers=args.workers)

    stop = {"now": False}
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.update(now=True))

    def take_new_data():
        """Songs and soundtracks rendered since the last look (the renderer may still run)."""
        nonlocal train_songs
        fresh = kept_songs(scan_songs(os.path.join(args.data, "train")), span)
        if len(fresh) > len(train_songs):
            train_songs = fresh
            batcher.songs = fresh
        tracks = used_tracks(args.data)
        if len(tracks) != len(batcher.music):
            batcher.music = [Recording(p) for p in tracks]
            batcher.p_music = args.p_music if tracks else 0.0

    def checkpoint(losses, stem_losses, with_validation=True):
        if with_validation:
            valid_at["seconds"] = elapsed
        state = {"model": net.state_dict(), "ema": ema.state_dict(), "optimizer": opt.state_dict(),
                 "step": step, "config": net.config(), "schedule": sched, "train_seconds": elapsed,
                 "validated_at_seconds": valid_at["seconds"]}
        save(last_path, state)
        if with_validation:
            res = validate(ema, valid, refs, args.leak_songs)
            res["real"] = validate_real(ema, real_valid)
            res["realsing"] = validate_realsing(ema, args.data)
            save(os.path.join(args.ckpt_dir, f"ema-{step}.pt"),
                 {"ema": ema.state_dict(), "step": step, "config": net.config(), "valid": res,
                  "train_seconds": elapsed, "schedule": sched})
            loss = float(np.mean(losses)) if losses else float("nan")
            stem_loss = np.nanmean(stem_losses, 0) if stem_losses else [float("nan")] * 4
            print(log_line(log_path, step, elapsed, learning_rate(sched, step), loss, stem_loss, res,
                           len(train_songs)), flush=True)
        else:
            print(f"checkpoint at step {step} (no validation)", flush=True)
        take_new_data()

    # Validation follows training time, kept across runs, so that stops and restarts do not
    # put it off.
    valid_at = {"seconds": state.get("validated_at_seconds", 0.0) if state else 0.0}
    net.train()
    losses, stem_losses = [], []
    waited = 0.0
    run_start = mark = last_ckpt = time.time()
    run_steps = 0
    while step < sched["steps"] and not stop["now"]:
        t0 = time.time()
        batch = batcher.next()
        waited += time.time() - t0
        loss, per_stem = train_step(net, opt, learning_rate(sched, step), batch,
                                    instrumental=step >= sched.get("instrumental_from", math.inf))
        with torch.no_grad():
            d = min(sched["ema"], (1 + step) / (10 + step))
            for pe, p in zip(ema.parameters(), net.parameters()):
                pe.mul_(d).add_(p.detach(), alpha=1 - d)
            for be, b in zip(ema.buffers(), net.buffers()):
                be.copy_(b)
        step += 1
        losses.append(float(loss))
        stem_losses.append(per_stem.numpy())
        elapsed += time.time() - t0
        if step % 50 == 0:
            now = time.time()
            print(f"step {step} lr {learning_rate(sched, step):.2e} loss {np.mean(losses[-50:]):.5f} "
                  f"{(now - mark) / 50:.3f} s/step, {waited / 50:.3f} s waiting for data", flush=True)
            mark, waited = now, 0.0
            if args.threads_file and os.path.exists(args.threads_file):
                try:
                    want = int(open(args.threads_file).read().strip())
                except ValueError:
                    want = 0
                if want > 0 and want != torch.get_num_threads():
                    torch.set_num_threads(want)
                    print(f"now {want} threads", flush=True)
        if time.time() - last_ckpt > args.checkpoint_minutes * 60:
            with_validation = elapsed - valid_at["seconds"] > args.validate_minutes * 60
            checkpoint(losses, stem_losses, with_validation)
            if with_validation:
                losses, stem_losses = [], []
            last_ckpt = time.time()
        if args.max_minutes and time.time() - run_start > args.max_minutes * 60:
            break
        run_steps += 1
        if args.max_steps and run_steps >= args.max_steps and step < sched["steps"]:
            stop["now"] = True
    # A run stopped between the last step's checkpoint and its validation leaves no final
    # average: the next run, with no step left, validates and keeps it then.
    unvalidated_end = step >= sched["steps"] and not os.path.exists(os.path.join(args.ckpt_dir, f"ema-{step}.pt"))
    if losses or unvalidated_end:
        checkpoint(losses, stem_losses, with_validation=not stop["now"])
    batcher.stop()


if __name__ == "__main__":
    main()
