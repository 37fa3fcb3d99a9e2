#!/usr/bin/python3
"""Trains the mask network of one stem, resumably.

    train.py --stem drums [--steps 12000] [--threads 3] [--ckpt-dir DIR] [--log FILE]

Checkpoints go to DIR (default ~/.cache/stemforge/train/<stem>/) every few minutes:
last.pt always, best.pt when the validation SDR improves. A run started again with the
same stem resumes from last.pt, so a training may be stopped at any moment and spread over
several runs; --steps may be raised on a later run to train further. Each checkpoint
appends one line to the log: step, learning rate, mean training loss since the last line,
the median SDR over the validation songs with the floor (mixture) and the ceiling (ideal
ratio mask) beside it, and the share of that gap the model closes.

Set OPENBLAS_NUM_THREADS to the same number as --threads (run_all.sh does).
"""
import argparse
import os
import signal
import statistics
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from batches import Batcher  # noqa: E402
from stemnet import (STEMS, StemNet, data_root, ideal_mask, parameter_count,  # noqa: E402
                     scan_songs, sdr, separate, set_up_process)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--stem", required=True, choices=STEMS)
    p.add_argument("--steps", type=int, default=12000, help="total steps of the whole training")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--decay-at", type=int, default=None,
                   help="step from which the learning rate is cut to 0.3x (default: 75%% of --steps; "
                        "kept from the checkpoint when resuming)")
    p.add_argument("--decay2-at", type=int, default=None,
                   help="step from which it is cut by 0.3x once more (default: never)")
    p.add_argument("--hidden", type=int, default=256)
    p.add_argument("--layers", type=int, default=3)
    p.add_argument("--checkpoint-minutes", type=float, default=5.0)
    p.add_argument("--valid-songs", type=int, default=12)
    p.add_argument("--ckpt-dir", default=None)
    p.add_argument("--log", default=None)
    p.add_argument("--data", default=data_root())
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--p-only-other", type=float, default=0.0,
                   help="share of items that are the 'other' stem alone")
    p.add_argument("--p-drop-target", type=float, default=0.08,
                   help="share of items whose target stem is silenced (teaches silence, against leakage)")
    p.add_argument("--max-minutes", type=float, default=0, help="stop after this long (0: no limit)")
    p.add_argument("--keep-minutes", type=float, default=0,
                   help="also keep a copy of the checkpoint as snap-<step>.pt this often (0: never), "
                        "for average.py")
    return p.parse_args()


def learning_rate(args, step):
    rate = args.lr * (0.3 if step >= args.decay_at else 1.0)
    if args.decay2_at is not None and step >= args.decay2_at:
        rate *= 0.3
    return rate


def item_loss(est, target, mix):
    """Squared magnitude error of each item over its mixture's energy, averaged."""
    err = ((est - target) ** 2).sum(dim=(1, 2, 3))
    energy = (mix ** 2).sum(dim=(1, 2, 3)) + 1e-6
    return (err / energy).mean()


def load_valid(args):
    songs = scan_songs(os.path.join(args.data, "valid"))[:args.valid_songs]
    out = []
    for song in songs:
        stems = [torch.from_numpy(song.read(s, 0, song.n)) for s in STEMS]
        mix = sum(stems)
        target = stems[STEMS.index(args.stem)]
        out.append((mix, target))
    return out


def references(valid):
    """Median floor (the mixture as the estimate) and ceiling (ideal ratio mask) SDRs."""
    floor = [sdr(target, mix) for mix, target in valid]
    ceil = [sdr(target, ideal_mask(mix, target)) for mix, target in valid]
    return statistics.median(floor), statistics.median(ceil)


def validate(model, valid):
    model.eval()
    scores = [sdr(target, separate(model, mix)) for mix, target in valid]
    model.train()
    return statistics.median(scores)


def init_normalisation(model, batcher, batches=24):
    """Standardises the compressed input per bin with statistics of training mixtures."""
    with torch.no_grad():
        feats = torch.cat([model.features(batcher.next()[0]).reshape(-1, 2 * model.crop)
                           for _ in range(batches)])
        model.in_mean.copy_(feats.mean(0))
        model.in_scale.copy_(1.0 / feats.std(0).clamp_min(1e-3))


def save(path, state):
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def main():
    args = parse_args()
    set_up_process(args.threads)
    ckpt_dir = args.ckpt_dir or os.path.expanduser(f"~/.cache/stemforge/train/{args.stem}")
    os.makedirs(ckpt_dir, exist_ok=True)
    log_path = args.log or os.path.join(HERE, "log", f"{args.stem}.tsv")
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    last_path = os.path.join(ckpt_dir, "last.pt")

    train_songs = scan_songs(os.path.join(args.data, "train"))
    if not train_songs:
        sys.exit(f"train.py: no songs in {args.data}/train")
    valid = load_valid(args)

    model = StemNet(hidden=args.hidden, layers=args.layers)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    step, best, elapsed = 0, -1e9, 0.0
    if os.path.exists(last_path):
        state = torch.load(last_path)
        model = StemNet(**{k: v for k, v in state["config"].items() if k in ("hidden", "layers", "crop")})
        opt = torch.optim.Adam(model.parameters(), lr=args.lr)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["optimizer"])
        step, best, elapsed = state["step"], state["best"], state.get("train_seconds", 0.0)
        if args.decay_at is None:
            args.decay_at = state.get("decay_at")
        print(f"resumed {args.stem} at step {step} ({elapsed / 3600:.2f} h trained)", flush=True)
    if args.decay_at is None:
        args.decay_at = int(0.75 * args.steps)
    batcher = Batcher(train_songs, args.stem, seed=args.seed * 1000003 + step,
                      p_drop_target=args.p_drop_target, p_only_other=args.p_only_other)
    if step == 0:
        init_normalisation(model, batcher)
    batcher.start()
    hours = sum(s.n for s in train_songs) / 44100 / 3600
    print(f"{args.stem}: {parameter_count(model)} parameters, {len(train_songs)} training songs "
          f"({hours:.2f} h), {len(valid)} validation songs", flush=True)
    floor, ceil = references(valid) if valid else (float("nan"), float("nan"))

    if not os.path.exists(log_path):
        with open(log_path, "w") as f:
            f.write("time_utc\tstep\ttrain_hours\tlr\ttrain_loss\tvalid_sdr\tvalid_mix\tvalid_oracle\tgap_closed\ttrain_songs\n")

    stop = {"now": False}
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.update(now=True))

    kept = {"at": time.time()}

    def checkpoint(losses):
        nonlocal best, train_songs, batcher, hours
        score = validate(model, valid) if valid else float("nan")
        gap = (score - floor) / (ceil - floor) if valid else float("nan")
        state = {"model": model.state_dict(), "optimizer": opt.state_dict(), "step": step,
                 "best": max(best, score), "config": model.config(), "stem": args.stem,
                 "train_seconds": elapsed, "valid_sdr": score,
                 "decay_at": args.decay_at}
        save(last_path, state)
        if args.keep_minutes and time.time() - kept["at"] >= args.keep_minutes * 60:
            save(os.path.join(ckpt_dir, f"snap-{step}.pt"), state)
            kept["at"] = time.time()
        if score > best:
            best = score
            save(os.path.join(ckpt_dir, "best.pt"), state)
        loss = float(np.mean(losses)) if losses else float("nan")
        line = (f"{time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime())}\t{step}\t{elapsed / 3600:.3f}\t"
                f"{learning_rate(args, step):.2e}\t{loss:.5f}\t{score:.3f}\t{floor:.3f}\t{ceil:.3f}\t"
                f"{gap:.3f}\t{len(train_songs)}")
        with open(log_path, "a") as f:
            f.write(line + "\n")
        print(line, flush=True)
        # Songs may have been added to train/ since the last scan.
        fresh = scan_songs(os.path.join(args.data, "train"))
        if len(fresh) > len(train_songs):
            train_songs = fresh
            batcher.songs = fresh
            hours = sum(s.n for s in fresh) / 44100 / 3600

    model.train()
    losses = []
    waited = 0.0
    run_start = time.time()
    mark = run_start
    last_ckpt = time.time()
    while step < args.steps and not stop["now"]:
        t0 = time.time()
        for g in opt.param_groups:
            g["lr"] = learning_rate(args, step)
        mix, target = batcher.next()
        waited += time.time() - t0
        loss = item_loss(model(mix), target, mix)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        step += 1
        losses.append(float(loss))
        elapsed += time.time() - t0
        if step % 50 == 0:
            now = time.time()
            print(f"step {step} loss {np.mean(losses[-50:]):.5f} {(now - mark) / 50:.3f} s/step, "
                  f"{waited / 50:.3f} s waiting for data", flush=True)
            mark, waited = now, 0.0
        if time.time() - last_ckpt > args.checkpoint_minutes * 60:
            checkpoint(losses)
            losses = []
            last_ckpt = time.time()
        if args.max_minutes and time.time() - run_start > args.max_minutes * 60:
            break
    if losses or not os.path.exists(last_path):  # a stop that comes during a checkpoint has nothing new to save
        checkpoint(losses)
    batcher.stop()


if __name__ == "__main__":
    main()
