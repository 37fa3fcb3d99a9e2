"""Exports the shared network as the joint model, umxl_joint.onnx, and checks it against
the four stem files.

    python3 -m models.train.export_joint [--which FILE.onnx|CHECKPOINT.pt] [--out-dir models]
                                         [--against DIR] [--sample FILE] [--build-dir build]

The four stem files each compute the whole trunk for one stem (sharednet.StemView), so a
separation into all stems computes it four times per chunk. The joint model computes it
once and every stem's mask from it (JointView): input "spectrogram" float [1, 2, 2049,
100] as for a stem file, output 0 "magnitudes" float [1, 4, 2, 2049, 100], the stems in the
library's order (vocals, other, bass, drums). The library runs it in place of the four when
the model folder holds it and a request needs two or more of them; the four files stay, and
each request of one stem (and the tool's --two-stems) runs that stem's file.

The softmax over the stems is written as ReduceMax, Sub, Exp, ReduceSum and Div: ONNX
Runtime's Softmax on the stem axis took 13.5 of 23.7 ms of a chunk. The weights are 8-bit
as in the stem files (export.export with constant folding, then quantize.quantize), the
file is tagged with where the training stood, and it may be at most export.MAX_BYTES.
It takes its name, <out-dir>/umxl_joint.onnx, only once every check has passed; then, where
<out-dir>/VERSION names the four files there, VERSION is written again with the joint
file's digest beside theirs.
The check compares the float network's joint and stem forms first (largest difference at
most export.MAX_DIFF of the largest output value, on export.sample_chunk's chunk).

--which is the network: a float stem file (default models/train/resume/umxl_vocals.onnx,
the shipped generation's float weights, read by sharednet.from_onnx) or a trainer's
checkpoint (export.load_shared). The check separates an excerpt of a real song (--sample,
default the one scripts/fetch-sample fetches, 30 s from its middle) through the library's
tool (--build-dir's tools/stemforge, two threads) twice: with the stem files of --against
(default --out-dir) alone, and with the joint file beside them; for each stem it prints the
energy of the difference under the stem files' output, in dB, and fails when a stem's is
above MAX_STEM_DIFF_DB. Exits non-zero if a check fails.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
import torch
import torch.nn as nn

from stemforge import shared

from models import ROOT
from models.train.common import BINS, FRAMES, STEMS, data_root
from models.train.export import MAX_BYTES, MAX_DIFF, export, file_bytes, load_shared, sample_chunk, tag
from models.train.quantize import quantize
from models.train.sharednet import StemView

HERE = os.path.dirname(os.path.abspath(__file__))

# The joint file's stems against the stem files' on real sound: both are 8-bit forms of one
# network (each some 30 dB or more under the float one); the tenth generation's differ by
# 37.8 dB (vocals) to 48.9 dB (drums) on the sample.
MAX_STEM_DIFF_DB = -30.0
DEFAULT_WHICH = os.path.join(HERE, "resume", shared.model_file(STEMS[0]))
EXCERPT_SECONDS = 30


class JointView(nn.Module):
    """The joint file: the contract's [1, 2, BINS, FRAMES] magnitudes in, every stem's
    magnitudes out [1, 4, 2, BINS, FRAMES] in STEMS order, with the weights of the
    SharedNet it wraps; the trunk runs once."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        b, c, f, t = x.shape
        net = self.net
        h, frames = net.trunk_and_frames(x)
        logits = net.fc3(h).reshape(b, t, len(STEMS), c, f)
        if frames is not None:
            logits = logits + net.local_logits(frames, h).reshape(logits.shape)
        # the softmax over the stems, in the operators that run fast
        e = torch.exp(logits - logits.amax(2, keepdim=True))
        masks = e / e.sum(2, keepdim=True)
        return masks.permute(0, 2, 3, 4, 1) * x.unsqueeze(1)


def export_joint(net, state, path):
    """Writes net's joint file at path with 8-bit weights, tagged with state's step, time
    and schedule. Gives (problems, file bytes)."""
    view = JointView(net).eval()
    bad, shape = export(view, path + ".float", fold=True)
    try:
        quantize(path + ".float", path)
    finally:
        os.remove(path + ".float")
    tag(path, {"stemforge.step": state.get("step", 0), "stemforge.train_seconds": state.get("train_seconds", 0.0),
               "stemforge.schedule": state.get("schedule"), "stemforge.stem": "joint",
               "stemforge.weights": "8-bit"})
    problems = list(bad or [])
    if shape != [1, 2, BINS, FRAMES]:
        problems.append(f"input shape {shape}")
    size = file_bytes(path)
    if size > MAX_BYTES:
        problems.append(f"{size / 1e6:.1f} MB is more than {MAX_BYTES / 1e6:.0f} MB")
    return problems, size


def float_difference(net, x):
    """The largest difference between JointView's stems and StemView's on x, over the
    largest output value: the two forms of one float network."""
    with torch.no_grad():
        joint = JointView(net)(x)
        worst = max(float((joint[:, k] - StemView(net, s)(x)).abs().max()) for k, s in enumerate(STEMS))
        return worst / max(float(joint.abs().max()), 1e-30)


def excerpt(sample, out, seconds=EXCERPT_SECONDS):
    """A stretch of seconds from the middle of sample, as a WAV file at out."""
    info = sf.info(sample)
    start = max(0, int(info.frames // 2 - seconds * info.samplerate // 2))
    data, rate = sf.read(sample, start=start, frames=int(seconds * info.samplerate), dtype="float32",
                         always_2d=True)
    sf.write(out, data, rate, subtype="FLOAT")
    return out


def separate(tool, models, song, out_dir):
    """{stem: samples} of the library's separation of song with the models in models."""
    subprocess.run([tool, "separate", song, "-o", out_dir, "--models", models, "--threads", "2"], check=True,
                   stdout=subprocess.DEVNULL)
    track = os.path.splitext(os.path.basename(song))[0]
    return {s: sf.read(os.path.join(out_dir, f"{track}_{s}.wav"), dtype="float32")[0] for s in shared.STEMS}


def stem_differences(tool, stems_dir, joint_path, song):
    """{stem: dB of the difference's energy under the stem files' output}: the song
    separated with the four files of stems_dir alone and with the joint file beside them."""
    with tempfile.TemporaryDirectory() as tmp:
        # links to the four files alone (stems_dir may hold an older joint file) and with the new one
        alone_dir, both = os.path.join(tmp, "four"), os.path.join(tmp, "models")
        for folder in (alone_dir, both):
            os.makedirs(folder)
            for f in shared.MODEL_FILES:
                os.symlink(os.path.abspath(os.path.join(stems_dir, f)), os.path.join(folder, f))
        os.symlink(os.path.abspath(joint_path), os.path.join(both, shared.JOINT_MODEL_FILE))
        alone = separate(tool, alone_dir, song, os.path.join(tmp, "alone"))
        joint = separate(tool, both, song, os.path.join(tmp, "joint"))
    return {s: 10 * np.log10(max(float(np.sum((joint[s] - alone[s]) ** 2)), 1e-30)
                             / max(float(np.sum(alone[s] ** 2)), 1e-30)) for s in shared.STEMS}


def fetch_sample():
    return subprocess.run([os.path.join(ROOT, "scripts", "fetch-sample")], check=True, capture_output=True,
                          text=True).stdout.strip()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--which", default=DEFAULT_WHICH, help="a float stem file or a trainer's checkpoint")
    p.add_argument("--out-dir", default=os.path.join(ROOT, "models"))
    p.add_argument("--against", help="the folder of the stem files to check against (default: --out-dir)")
    p.add_argument("--sample", help="the real song of the check (default: scripts/fetch-sample's)")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"), help="where tools/stemforge is built")
    p.add_argument("--no-check", action="store_true", help="write the file only")
    p.add_argument("--threads", type=int, default=2)
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    os.makedirs(args.out_dir, exist_ok=True)

    net, state = load_shared(args.which)
    final = os.path.join(args.out_dir, shared.JOINT_MODEL_FILE)
    path = final + ".new"  # under its own name only once every check has passed
    problems, size = export_joint(net.eval(), state, path)
    print(f"{path}: {size / 1e6:.1f} MB, hidden {net.hidden}, head {net.head}, layers {net.layers}, "
          f"step {state.get('step', 0)}, problems {problems or 'none'}", flush=True)
    if not args.no_check:
        diff = float_difference(net, sample_chunk(data_root()))
        problems += [] if diff <= MAX_DIFF else [f"float views differ by {diff:.1e}"]
        print(f"float network: joint against stem views {diff:.1e} of the largest value (at most {MAX_DIFF:.0e})",
              flush=True)
        tool = os.path.join(args.build_dir, "tools", "stemforge")
        if not os.path.exists(tool):
            sys.exit(f"export_joint.py: no {tool}: build the tree first, or give --build-dir")
        with tempfile.TemporaryDirectory() as tmp:
            song = excerpt(args.sample or fetch_sample(), os.path.join(tmp, "excerpt.wav"))
            diffs = stem_differences(tool, args.against or args.out_dir, path, song)
        for s, db in diffs.items():
            ok = db <= MAX_STEM_DIFF_DB
            problems += [] if ok else [f"{s} differs by {db:.1f} dB"]
            print(f"{s}: joint file against the stem files {db:.1f} dB (at most {MAX_STEM_DIFF_DB:.0f}) "
                  f"{'ok' if ok else 'FAILED'}", flush=True)
    if problems:
        os.remove(path)
        sys.exit(f"export_joint.py: {final} not written: {'; '.join(problems)}")
    os.replace(path, final)
    print(f"{final}: written", flush=True)
    name = named_set(args.out_dir)
    if name:
        print(f"{shared.write_models_version(args.out_dir, name)}: {name}, with the joint file", flush=True)


def named_set(models_dir):
    """The name of the set models_dir/VERSION names, or None where it names none (a
    missing or broken VERSION, or not the four files this folder holds)."""
    try:
        found = shared.read_models_version(models_dir)
    except (OSError, ValueError):
        return None
    if found is None or any(found["sha256"][f] != shared.file_sha256(os.path.join(models_dir, f))
                            for f in shared.MODEL_FILES):
        return None
    return found["name"]


if __name__ == "__main__":
    main()
