"""Exports the trained shared network to the ONNX models the library loads, and checks them.

    python3 -m models.train.export --shared [--which ema-<step>|last|FILE.pt|FILE.onnx] [--out-dir models]
                                   [--name NAME] [--float] [--stems vocals,...]

Loads the shared four-stem network from ~/.cache/stemforge/train/shared/<which>.pt (its
running average of the weights; a --which ending in ".pt" names the checkpoint file itself,
such as a recipe stage's) and writes one file per stem (sharednet.StemView: the whole trunk, that stem's mask) with 8-bit
weights in its dense and LSTM layers (quantize.py), what the library ships. With --float
each file holds instead every float weight under its own name, so that sharednet.from_onnx
reads the network back from any one of them (the check reads it back and compares): the
form a later run starts from (models/train/resume/). A --which ending in ".onnx"
is a float stem file (such as models/train/resume/umxl_vocals.onnx): its network, step and
schedule are exported again.

Each file is <out-dir>/umxl_<stem>.onnx (input "spectrogram" float [1, 2, 2049, 100],
output 0 the stem's magnitudes in the same shape); the ONNX checker runs, the file runs
through ONNX Runtime with the library's settings (studies/ort_check.cpp, built on the fly with
g++ against .deps/) on one chunk of music (sample_chunk: of the first rendered validation
song, else of a song that toy_songs.py makes on any machine), its output is compared with torch's (float
weights: largest difference at most 1e-4 of the largest output value; 8-bit weights: the
difference's energy at least 30 dB under the output's), and one run is timed with 2
intra-op threads. A file that ships must be at most 24 MB and run in at most 25 ms; a
--float file, the form a run resumes from, may be larger and slower, and keeps its weights
beside the graph in parts of at most 16 MiB (ONNX's external data), so that no file kept
under version control is huge. Exits non-zero if a check fails.

Then <out-dir>/VERSION names the set (--name, default the checkpoint exported) and gives
the SHA-256 of each of the four files (stemforge.shared.write_models_version); stemforge
--version and stemforge.models_version() show it. With fewer than four models in the folder
no VERSION is written, and an old one is removed, as it would name other files.
A joint model in <out-dir> (umxl_joint.onnx) is an earlier export's and is removed:
models.train.export_joint writes the new network's there after this, and adds it to VERSION.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
import onnx
import torch

from stemforge import shared as stemforge_shared  # (main has a "shared")

from models import ROOT
from models.train import toy_songs
from models.train.common import BINS, CHUNK_SAMPLES, FRAMES, SAMPLE_RATE, STEMS, data_root, scan_songs, stft
from models.train.quantize import quantize
from models.train.sharednet import SharedNet, StemView, from_onnx, onnx_weights

HERE = os.path.dirname(os.path.abspath(__file__))

MAX_BYTES = 24 * 1000 * 1000
PART_BYTES = 16 * 1024 * 1024  # a float file's weights go into parts of at most this size
MAX_MS = 25.0
MAX_DIFF = 1e-4  # float weights: of the largest output value
MAX_ERROR_DB = -30.0  # 8-bit weights: error energy over output energy
OPSET = 17


def build_checker(build_dir):
    exe = os.path.join(build_dir, "ort_check")
    src = os.path.join(HERE, "studies", "ort_check.cpp")
    if os.path.exists(exe) and os.path.getmtime(exe) > os.path.getmtime(src):
        return exe
    os.makedirs(build_dir, exist_ok=True)
    deps = os.path.join(ROOT, ".deps")
    subprocess.run(["g++", "-O2", "-std=c++17", src, "-o", exe, f"-I{deps}/include", f"-L{deps}/lib",
                    "-lonnxruntime", f"-Wl,-rpath,{deps}/lib"], check=True)
    return exe


def sample_chunk(data):
    """Mixture magnitudes of one chunk of music: from the middle of the first rendered
    validation song, else of a song made here (toy_songs.song, a fixed seed), so that the
    check runs on any machine. Not noise: its flat, dense spectrum is not what a model sees,
    and its 8-bit error sits far above music's (on noise the shipped files miss the limit)."""
    songs = scan_songs(os.path.join(data, "valid"))
    if songs:
        song = songs[0]
        start = max(0, song.n // 2 - CHUNK_SAMPLES // 2)
        mix = sum(torch.from_numpy(song.read(s, start, CHUNK_SAMPLES)) for s in STEMS)
    else:
        stems = toy_songs.song(np.random.default_rng(3), 1 + CHUNK_SAMPLES // SAMPLE_RATE)
        mix = torch.from_numpy(sum(a.astype(np.float32) for a in stems.values()).T[:, :CHUNK_SAMPLES] / 32768)
    return stft(mix.contiguous()).abs().unsqueeze(0).contiguous()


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
    net = SharedNet.from_config(state["config"])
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


def parts(path):
    """The weight files an ONNX file keeps beside it (its external data), in order."""
    m = onnx.load(path, load_external_data=False)
    names = {e.value for t in m.graph.initializer for e in t.external_data if e.key == "location"}
    return [os.path.join(os.path.dirname(path), n) for n in sorted(names, key=lambda n: (len(n), n))]  # -2 before -10


def file_bytes(path):
    return os.path.getsize(path) + sum(os.path.getsize(q) for q in parts(path))


def write_in_parts(path):
    """Rewrites an ONNX file with its weights in files of at most PART_BYTES beside it
    (ONNX's external data, which onnx.load and ONNX Runtime read from the model's folder),
    so that large weights kept under version control stay in files of reasonable size. The
    parts are named after a digest of their contents, "<file>.<digest>-<k>.data": new ones never
    overwrite those the old graph reads, the graph is moved in last, and only then do the
    old parts go, so that an export stopped at any point leaves a whole set."""
    import hashlib
    import tempfile
    from onnx import external_data_helper
    old = parts(path) if os.path.exists(path) else []
    m = onnx.load(path)
    d, base = os.path.split(path)
    big = sorted((t for t in m.graph.initializer if len(t.raw_data) >= 1024), key=lambda t: -len(t.raw_data))
    sizes, part = [], []
    for t in big:  # largest first, each into the first part with room for it
        if len(t.raw_data) > PART_BYTES:
            raise ValueError(f"{path}: {t.name} does not fit a part of {PART_BYTES} bytes")
        k = next((k for k, n in enumerate(sizes) if n + len(t.raw_data) <= PART_BYTES), len(sizes))
        if k == len(sizes):
            sizes.append(0)
        sizes[k] += len(t.raw_data)
        part.append(k)
    digest = hashlib.sha256()
    for t, k in zip(big, part):
        digest.update(f"{k} {t.name}\0".encode() + t.raw_data)
    for t, k in zip(big, part):
        external_data_helper.set_external_data(t, f"{base}.{digest.hexdigest()[:12]}-{k + 1}.data")
    with tempfile.TemporaryDirectory(dir=d or ".") as tmp:
        onnx.save_model(m, os.path.join(tmp, base))
        for name in sorted(os.listdir(tmp)):
            if name != base:
                os.replace(os.path.join(tmp, name), os.path.join(d, name))
        os.replace(os.path.join(tmp, base), path)
    drop_parts(path, old)


def drop_parts(path, old):
    """Removes the weight files in `old` that the ONNX file at `path` does not read."""
    new = set(parts(path))
    for q in old:
        if q not in new and os.path.exists(q):
            os.remove(q)


def export_view(view, state, path, float_weights):
    """Writes one stem's file of the shared network, tagged with where the training stood:
    8-bit weights, or float ones each under its own name (then read back and compared).
    Gives (problems, input shape), as export() does."""
    before = parts(path) if os.path.exists(path) else []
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
        write_in_parts(path)
        back = from_onnx(path).eval()
        with torch.no_grad():
            mine, read = view.net.state_dict(), back.state_dict()
            same = all(torch.equal(v, read[k]) for k, v in mine.items() if not k.endswith("num_batches_tracked"))
        if not same:
            bad = (bad or []) + ["weights read back differ"]
    drop_parts(path, before)
    return bad, shape


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--shared", action="store_true",
                   help="the shared four-stem network (the only kind there is; kept for the commands that name it)")
    p.add_argument("--stems", default=",".join(STEMS))
    p.add_argument("--which", default="last",
                   help="a checkpoint of <ckpt-root>/shared/ (last, ema-<step>), a .pt file or a float .onnx file")
    p.add_argument("--ckpt-root", default=os.path.expanduser("~/.cache/stemforge/train"))
    p.add_argument("--out-dir", default=os.path.join(ROOT, "models"))
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build-train"))
    p.add_argument("--data", default=data_root())
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--float", action="store_true",
                   help="shared network: float weights, every one under its own name (for resuming), not 8-bit")
    p.add_argument("--name", help="the name of the model set in <out-dir>/VERSION (default: the shared network's "
                                  "step)")
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    os.makedirs(args.out_dir, exist_ok=True)

    checker = build_checker(args.build_dir)
    x = sample_chunk(args.data)
    in_path = os.path.join(args.build_dir, "check_in.f32")
    x.numpy().astype("<f4").tofile(in_path)
    failed = False
    source = args.which if args.which.endswith((".onnx", ".pt")) \
        else os.path.join(args.ckpt_root, "shared", f"{args.which}.pt")
    if not os.path.exists(source):
        sys.exit(f"export.py: no checkpoint {source}")
    net, state = load_shared(source)
    eight_bit = not args.float
    joint = os.path.join(args.out_dir, stemforge_shared.JOINT_MODEL_FILE)
    if os.path.exists(joint):  # another network's: the library would run it in place of the new files
        os.remove(joint)
        print(f"removed {joint}, an earlier export's: write this network's with models.train.export_joint",
              flush=True)
    for stem in args.stems.split(","):
        model = StemView(net, stem).eval()
        path = os.path.join(args.out_dir, f"umxl_{stem}.onnx")
        bad, shape = export_view(model, state, path, float_weights=args.float)
        size = file_bytes(path)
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
        # A --float file is the form a run resumes from, not what ships: it may be larger and slower.
        ships = not args.float
        ok = not bad and shape == [1, 2, BINS, FRAMES] and close \
            and ((size <= MAX_BYTES and median_ms <= MAX_MS) or not ships)
        failed |= not ok
        valid_sdr = (state.get("valid") or {}).get(stem, {}).get("sdr", state.get("valid_sdr", float("nan")))
        print(f"{stem}: step {state['step']} valid SDR {valid_sdr:.2f} dB, "
              f"{size / 1e6:.1f} MB, input {shape}, non-float32 {bad or 'none'}, "
              f"{'8-bit' if eight_bit else 'float'} weights, ORT vs torch {diff:.2e} of max ({error_db:.1f} dB), "
              f"one chunk {median_ms:.1f} ms (2 threads; "
              f"min {timing[timing.index('min_ms') + 1]}, max {timing[timing.index('max_ms') + 1]})"
              f"{' (too large to ship)' if size > MAX_BYTES and ships else ''} {'ok' if ok else 'FAILED'}", flush=True)
    write_version(args, state["step"])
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
    name = args.name or f"shared network, step {step} ({args.which})"
    print(f"{stemforge_shared.write_models_version(args.out_dir, name)}: {name}", flush=True)


if __name__ == "__main__":
    main()
