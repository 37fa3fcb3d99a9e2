#!/usr/bin/python3
"""Exports trained stem networks to the ONNX models the library loads, and checks them.

    export.py --shared [--which ema-<step>|last|FILE.onnx] [--out-dir models] [--name NAME] [--float]
    export.py [--stems vocals,other,bass,drums] [--which best|last|NAME] [--out-dir models] [--name NAME]

With --shared: loads the shared four-stem network from
~/.cache/stemforge/train/shared/<which>.pt (its running average of the weights) and writes
one file per stem (sharednet.StemView: the whole trunk, that stem's mask) with 8-bit
weights in its dense and LSTM layers (quantize.py), what the library ships. With --float
each file holds instead every float weight under its own name, so that sharednet.from_onnx
reads the network back from any one of them (the check reads it back and compares): the
form a later run starts from (models/train/resume/). Without --shared: loads each stem's
own network from ~/.cache/stemforge/train/<stem>/<which>.pt. A --which ending in ".onnx"
is a float stem file (such as models/train/resume/umxl_vocals.onnx): its network, step and
schedule are exported again.

Each file is <out-dir>/umxl_<stem>.onnx (input "spectrogram" float [1, 2, 2049, 100],
output 0 the stem's magnitudes in the same shape); the ONNX checker runs, the size of an 8-bit file is
checked (at most 24 MB: the float form is what a run resumes from, and may be larger), the file runs through ONNX Runtime with the library's settings
(ort_check.cpp, built on the fly with g++ against .deps/) on a chunk of a validation song,
its output is compared with torch's (float weights: largest difference at most 1e-4 of the
largest output value; 8-bit weights: the difference's energy at least 30 dB under the
output's) and one run is timed with 2 intra-op threads (at most 25 ms). Exits non-zero if
a check fails.

Then <out-dir>/VERSION names the set (--name, default the checkpoint exported) and gives
the SHA-256 of each of the four files (stemforge.shared.write_models_version); stemforge
--version and stemforge.models_version() show it. With fewer than four models in the folder
no VERSION is written, and an old one is removed, as it would name other files.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
import onnx
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from quantize import quantize  # noqa: E402
from sharednet import SharedNet, StemView, from_onnx, onnx_weights  # noqa: E402
from stemnet import BINS, CHUNK_SAMPLES, FRAMES, STEMS, StemNet, data_root, scan_songs, stft  # noqa: E402
from stemforge import shared as stemforge_shared  # noqa: E402  (on the path through stemnet; main has a "shared")

MAX_BYTES = 24 * 1000 * 1000
MAX_MS = 25.0
MAX_DIFF = 1e-4  # float weights: of the largest output value
MAX_ERROR_DB = -30.0  # 8-bit weights: error energy over output energy
OPSET = 17


def build_checker(build_dir):
    exe = os.path.join(build_dir, "ort_check")
    src = os.path.join(HERE, "ort_check.cpp")
    if os.path.exists(exe) and os.path.getmtime(exe) > os.path.getmtime(src):
        return exe
    os.makedirs(build_dir, exist_ok=True)
    deps = os.path.join(ROOT, ".deps")
    subprocess.run(["g++", "-O2", "-std=c++17", src, "-o", exe, f"-I{deps}/include", f"-L{deps}/lib",
                    "-lonnxruntime", f"-Wl,-rpath,{deps}/lib"], check=True)
    return exe


def sample_chunk(data):
    """Mixture magnitudes of one chunk of the first validation song, or noise without data."""
    songs = scan_songs(os.path.join(data, "valid"))
    if songs:
        song = songs[0]
        start = max(0, song.n // 2 - CHUNK_SAMPLES // 2)
        mix = sum(torch.from_numpy(song.read(s, start, CHUNK_SAMPLES)) for s in STEMS)
    else:
        mix = 0.1 * torch.randn(2, CHUNK_SAMPLES, generator=torch.Generator().manual_seed(3))
    return stft(mix).abs().unsqueeze(0).contiguous()


def load(path):
    state = torch.load(path)
    cfg = state["config"]
    model = StemNet(hidden=cfg["hidden"], layers=cfg["layers"], crop=cfg["crop"])
    model.load_state_dict(state["model"])
    model.eval()
    return model, state


def load_shared(path):
    """(SharedNet with the checkpoint's running average of the weights, checkpoint). A kept
    average without its schedule takes the one of last.pt beside it (one run, one schedule),
    so that a run started from the export goes on along the same decay."""
    if path.endswith(".onnx"):
        _, meta = onnx_weights(path)
        state = {k: json.loads(meta[f"stemforge.{k}"]) for k in ("step", "train_seconds", "schedule")
                 if f"stemforge.{k}" in meta}
        return from_onnx(path).eval(), state
    state = torch.load(path)
    last = os.path.join(os.path.dirname(path), "last.pt")
    if not state.get("schedule") and os.path.exists(last):
        state["schedule"] = torch.load(last).get("schedule")
    net = SharedNet(**{k: v for k, v in state["config"].items() if k in ("hidden", "layers", "head", "crop")})
    net.load_state_dict(state["ema"])
    net.eval()
    return net, state


def tag(path, meta):
    """Adds metadata to an ONNX file (where the training stood: a later run resumes there)."""
    m = onnx.load(path)
    for k, v in meta.items():
        entry = m.metadata_props.add()
        entry.key, entry.value = k, json.dumps(v)
    onnx.save(m, path + ".tmp")
    os.replace(path + ".tmp", path)


def export(model, path, fold=True):
    """Writes model as ONNX; fold=False keeps every parameter as a named initializer (ONNX
    Runtime folds the arithmetic on weights when it loads the file)."""
    dummy = torch.zeros(1, 2, BINS, FRAMES)
    tmp = path + ".tmp"
    torch.onnx.export(model, dummy, tmp, input_names=["spectrogram"], output_names=["magnitudes"],
                      opset_version=OPSET, do_constant_folding=fold)
    os.replace(tmp, path)
    m = onnx.load(path)
    onnx.checker.check_model(m)
    bad = [t.name for t in m.graph.initializer if t.data_type != onnx.TensorProto.FLOAT]
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    return bad, shape


def export_view(view, state, path, float_weights):
    """Writes one stem's file of the shared network, tagged with where the training stood:
    8-bit weights, or float ones each under its own name (then read back and compared).
    Gives (problems, input shape), as export() does."""
    if float_weights:
        bad, shape = export(view, path, fold=False)
    else:
        bad, shape = export(view, path + ".float", fold=True)
        quantize(path + ".float", path)
        os.remove(path + ".float")
        onnx.checker.check_model(onnx.load(path))
    tag(path, {"stemforge.step": state["step"], "stemforge.train_seconds": state.get("train_seconds", 0.0),
               "stemforge.schedule": state.get("schedule"), "stemforge.stem": STEMS[view.k],
               "stemforge.weights": "float32" if float_weights else "8-bit"})
    if float_weights:
        back = from_onnx(path).eval()
        with torch.no_grad():
            mine, read = view.net.state_dict(), back.state_dict()
            same = all(torch.equal(v, read[k]) for k, v in mine.items() if not k.endswith("num_batches_tracked"))
        if not same:
            bad = (bad or []) + ["weights read back differ"]
    return bad, shape


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--shared", action="store_true", help="export the shared four-stem network")
    p.add_argument("--stems", default=",".join(STEMS))
    p.add_argument("--which", default="best",
                   help="checkpoint name in each stem's folder: best, last or a kept copy such as snap-12000")
    p.add_argument("--ckpt-root", default=os.path.expanduser("~/.cache/stemforge/train"))
    p.add_argument("--out-dir", default=os.path.join(ROOT, "models"))
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build-train"))
    p.add_argument("--data", default=data_root())
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--float", action="store_true",
                   help="shared network: float weights, every one under its own name (for resuming), not 8-bit")
    p.add_argument("--name", help="the name of the model set in <out-dir>/VERSION (default: the shared network's "
                                  "step, or the checkpoint name and stems)")
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    os.makedirs(args.out_dir, exist_ok=True)

    checker = build_checker(args.build_dir)
    x = sample_chunk(args.data)
    in_path = os.path.join(args.build_dir, "check_in.f32")
    x.numpy().astype("<f4").tofile(in_path)
    failed = False
    source = args.which if args.which.endswith(".onnx") else os.path.join(args.ckpt_root, "shared", f"{args.which}.pt")
    shared = load_shared(source) if args.shared else None
    eight_bit = shared is not None and not args.float
    for stem in args.stems.split(","):
        if shared:
            net, state = shared
            model = StemView(net, stem).eval()
            path = os.path.join(args.out_dir, f"umxl_{stem}.onnx")
            bad, shape = export_view(model, state, path, float_weights=args.float)
        else:
            model, state = load(os.path.join(args.ckpt_root, stem, f"{args.which}.pt"))
            path = os.path.join(args.out_dir, f"umxl_{stem}.onnx")
            bad, shape = export(model, path)
        size = os.path.getsize(path)
        with torch.no_grad():
            ref = model(x).numpy().reshape(-1)
        out_path = os.path.join(args.build_dir, f"check_{stem}.f32")
        timing = subprocess.run([checker, path, in_path, out_path, "30"], check=True,
                                capture_output=True, text=True).stdout.split()
        got = np.fromfile(out_path, dtype="<f4")
        diff = float(np.abs(got - ref).max()) / max(float(np.abs(ref).max()), 1e-30)
        error_db = 10 * np.log10(max(float(np.sum((got - ref) ** 2)), 1e-30) / max(float(np.sum(ref ** 2)), 1e-30))
        close = error_db <= MAX_ERROR_DB if eight_bit else diff <= MAX_DIFF
        median_ms = float(timing[timing.index("median_ms") + 1])
        # What ships is 8-bit; a float file is the form a run resumes from, and may be larger.
        ok = not bad and shape == [1, 2, BINS, FRAMES] and (size <= MAX_BYTES or not eight_bit) and close \
            and median_ms <= MAX_MS
        failed |= not ok
        valid_sdr = (state.get("valid") or {}).get(stem, {}).get("sdr", state.get("valid_sdr", float("nan")))
        print(f"{stem}: step {state['step']} valid SDR {valid_sdr:.2f} dB, "
              f"{size / 1e6:.1f} MB, input {shape}, non-float32 {bad or 'none'}, "
              f"{'8-bit' if eight_bit else 'float'} weights, ORT vs torch {diff:.2e} of max ({error_db:.1f} dB), "
              f"one chunk {median_ms:.1f} ms (2 threads; "
              f"min {timing[timing.index('min_ms') + 1]}, max {timing[timing.index('max_ms') + 1]})"
              f"{' (too large to ship)' if size > MAX_BYTES else ''} {'ok' if ok else 'FAILED'}", flush=True)
    write_version(args, shared[1]["step"] if shared else None)
    sys.exit(1 if failed else 0)


def write_version(args, step):
    """<out-dir>/VERSION for the set now in the folder, or none when a model is missing."""
    missing = [f for f in stemforge_shared.MODEL_FILES if not os.path.exists(os.path.join(args.out_dir, f))]
    version = os.path.join(args.out_dir, stemforge_shared.VERSION_FILE)
    if missing:
        if os.path.exists(version):
            os.remove(version)
        print(f"no VERSION written: {args.out_dir} has no {', '.join(missing)}", flush=True)
        return
    name = args.name or (f"shared network, step {step} ({args.which})" if step is not None
                         else f"{args.which} checkpoints ({args.stems})")
    print(f"{stemforge_shared.write_models_version(args.out_dir, name)}: {name}", flush=True)


if __name__ == "__main__":
    main()
