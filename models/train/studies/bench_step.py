"""Times the shared network's training step, for comparing thread set-ups side by side.

    python3 -m models.train.studies.bench_step [--steps 20] [--threads N] [--init models/train/resume]

Builds one batch from four validation songs, takes three steps to warm up, then times
--steps optimiser steps on that batch (the network of umxl_vocals.onnx in --init, a
fresh Adam) and prints the wall seconds per step and the process's user and system
seconds per step. Threads: --threads, else OMP_NUM_THREADS, else 2. Compare set-ups with
hyperfine, which runs them in turn, for example the OpenMP OpenBLAS against the pthread one:

    hyperfine -N --runs 3 "sh -c 'OPENBLAS_NUM_THREADS=12 OMP_NUM_THREADS=12 exec python3 -m models.train.studies.bench_step'" \\
        "sh -c 'LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=12 exec python3 -m models.train.studies.bench_step'"
"""
import argparse
import os
import sys
import time

import torch

from models.train.batches import JointBatcher
from models.train.sharednet import from_onnx
from models.train.common import data_root, scan_songs
from models.train.train_shared import RESUME_DIR, train_step


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--steps", type=int, default=20)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OMP_NUM_THREADS", "2")))
    p.add_argument("--init", default=RESUME_DIR)
    p.add_argument("--data", default=data_root())
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    net = from_onnx(os.path.join(args.init, "umxl_vocals.onnx")).train()
    opt = torch.optim.Adam(net.parameters(), lr=1e-5)
    songs = scan_songs(os.path.join(args.data, "valid"))[:4]
    if not songs:
        sys.exit(f"bench_step.py: no validation songs in {args.data}/valid; render them first")
    batch = JointBatcher(songs, seed=3, batch=16).make()
    for _ in range(3):
        train_step(net, opt, 1e-5, batch, instrumental=True)
    wall, cpu = time.time(), os.times()
    for _ in range(args.steps):
        train_step(net, opt, 1e-5, batch, instrumental=True)
    wall, end = time.time() - wall, os.times()
    print(f"{args.threads} threads: {wall / args.steps:.3f} s/step, user {(end.user - cpu.user) / args.steps:.2f} s, "
          f"system {(end.system - cpu.system) / args.steps:.2f} s", flush=True)


if __name__ == "__main__":
    main()
