#!/usr/bin/python3
"""Averages the weights of several checkpoints of one stem into a new checkpoint.

    average.py --stem vocals --out avg snap-12069 snap-12852 last

Reads ~/.cache/stemforge/train/<stem>/<name>.pt for every name, writes <out>.pt beside
them with the mean of every floating-point tensor of the model (weights and the batch
normalisation statistics; integer counters are taken from the last one); the rest of the
state (step, optimiser) is the last checkpoint's. Checkpoints of one run at a low learning
rate sit in one basin, and their mean is steadier than any one of them: the single
checkpoints of the vocals model differ by 2 dB in leakage on real guitar from one
checkpoint to the next. `export.py --which <out>` then exports the mean.
"""
import argparse
import os

import torch


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--stem", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--ckpt-root", default=os.path.expanduser("~/.cache/stemforge/train"))
    p.add_argument("names", nargs="+")
    args = p.parse_args()
    folder = os.path.join(args.ckpt_root, args.stem)
    states = [torch.load(os.path.join(folder, n + ".pt"), map_location="cpu") for n in args.names]
    mean = dict(states[-1])
    mean["model"] = {k: (sum(s["model"][k] for s in states) / len(states) if v.dtype.is_floating_point else v)
                     for k, v in states[-1]["model"].items()}
    mean["averaged"] = [s["step"] for s in states]
    path = os.path.join(folder, args.out + ".pt")
    torch.save(mean, path + ".tmp")
    os.replace(path + ".tmp", path)
    print(f"{args.stem}: mean of steps {mean['averaged']} -> {path}")


if __name__ == "__main__":
    main()
