"""Whether a run could resume from 16-bit weights as well as from the float32 average.

    python3 -m models.train.studies.resume_precision [--init models/train/resume] [--steps 60]
                                                     [--valid-songs 12] [--threads 4]

Takes the committed float average (--init) and a copy of it rounded to 16-bit floats;
validates both on the first --valid-songs validation songs; trains each on for --steps steps
from a fresh Adam, as a stage starting from it would (the tenth recipe's schedule: warm-up
over 300 steps towards 1.5e-4), on the very same batches (one seed, built in order on this
thread); and validates the trained weights again. Prints each form's size, the rounding's
relative error, and per figure the median SDR before and after, for both.
"""
import argparse
import copy
import os
import tempfile

import torch

from models.train.batches import JointBatcher
from models.train.common import data_root, scan_songs, set_up_process
from models.train.sharednet import from_onnx
from models.train.train_shared import FIGURES, RESUME_DIR, kept_songs, learning_rate, load_valid, references, \
    train_step, validate

SCHEDULE = {"steps": 128000, "lr": 1.5e-4, "lr_end": 2e-5, "warmup": 300, "start": 124000, "rewarm_from": 124000}


def rounded(net):
    """A copy of net with every float weight and buffer rounded to float16 and back."""
    half = copy.deepcopy(net)
    with torch.no_grad():
        for t in list(half.parameters()) + list(half.buffers()):
            if t.is_floating_point():
                t.copy_(t.half().float())
    return half


def figures(res):
    return " ".join(f"{fig} {res[fig]['sdr']:.3f}" for fig in FIGURES) + f" mean gap {res['mean_gap']:.4f}"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--init", default=RESUME_DIR)
    p.add_argument("--steps", type=int, default=60)
    p.add_argument("--valid-songs", type=int, default=12)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--seed", type=int, default=16)
    p.add_argument("--data", default=data_root())
    args = p.parse_args()
    set_up_process(args.threads)
    full = from_onnx(os.path.join(args.init, "umxl_vocals.onnx"))
    nets = {"float32": full, "float16": rounded(full)}
    count = sum(t.numel() for t in full.state_dict().values() if t.is_floating_point())
    pairs = [(a, b) for a, b in zip(full.state_dict().values(), nets["float16"].state_dict().values())
             if a.is_floating_point()]
    rms = (sum(float(((a - b) ** 2).sum()) for a, b in pairs) / sum(float((a ** 2).sum()) for a, _ in pairs)) ** 0.5
    print(f"{count} weights: {4 * count / 1e6:.1f} MB as float32, {2 * count / 1e6:.1f} MB as float16; "
          f"rounding error {rms:.2e} of the weights' RMS", flush=True)

    valid = load_valid(argparse.Namespace(data=args.data, valid_songs=args.valid_songs))
    with tempfile.TemporaryDirectory() as d:
        refs = references(valid, os.path.join(d, "references.json"))
    songs = kept_songs(scan_songs(os.path.join(args.data, "train")), (500, 7000))
    print(f"{len(valid)} validation songs, {len(songs)} training songs, {args.steps} steps", flush=True)
    for name, net in nets.items():
        print(f"{name} start: {figures(validate(net, valid, refs, 0))}", flush=True)
        net.train()
        opt = torch.optim.Adam(net.parameters(), lr=SCHEDULE["lr"])
        batcher = JointBatcher(songs, seed=args.seed * 1000003, batch=16, p_drop={s: 0.1 for s in ("other", "bass",
                               "drums")} | {"vocals": 0.15}, music=[], p_music=0.0)
        batcher.p_eq, batcher.p_only_other = 0.5, 0.45
        losses = []
        for step in range(SCHEDULE["start"], SCHEDULE["start"] + args.steps):
            loss, _ = train_step(net, opt, learning_rate(SCHEDULE, step), batcher.make(), instrumental=True)
            losses.append(float(loss))
        print(f"{name} after {args.steps} steps (mean loss {sum(losses) / len(losses):.5f}, last 10 "
              f"{sum(losses[-10:]) / 10:.5f}): {figures(validate(net, valid, refs, 0))}", flush=True)


if __name__ == "__main__":
    main()
