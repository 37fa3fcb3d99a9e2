"""The facts that the binding, the scripts and the training code share with the library.

    from stemforge import shared      # bindings/python on sys.path; loads no library

Plain values and small functions of the standard library; importing it loads nothing
native. The training and evaluation code (the models package) loads it straight from this
folder (models/__init__.py), so nothing needs installing. The library states the same facts in
src/stemforge_internal.h, and the binding's tests (test_stemforge.Shared) compare the two,
so the Python side cannot drift; test_stemforge.ModelSet checks models/VERSION.
"""
import os

# The stems with a model, in the library's order: its models, its report entries and the
# training code's outputs (a shared network's heads, in checkpoints) go in this order.
MODEL_STEMS = ("vocals", "other", "bass", "drums")
# The mix the library writes from the last three, the accompaniment.
INSTRUMENTAL = "instrumental"
ACCOMPANIMENT = MODEL_STEMS[1:]
# Every stem a caller may ask for, in report order.
STEMS = MODEL_STEMS + (INSTRUMENTAL,)

# The framing of the models: 44.1 kHz stereo; STFT frames of FFT_SIZE samples (periodic
# Hann window) every HOP_SIZE; a model sees CHUNK_FRAMES frames of NUM_BINS bins at a time,
# and chunks start every CHUNK_STEP frames, so each shares CHUNK_FRAMES - CHUNK_STEP frames
# with the one before.
SAMPLE_RATE = 44100
FFT_SIZE = 4096
HOP_SIZE = 1024
NUM_BINS = FFT_SIZE // 2 + 1
CHUNK_FRAMES = 100
CHUNK_STEP = 75
CHUNK_OVERLAP = CHUNK_FRAMES - CHUNK_STEP


def model_file(stem):
    """The file name of a stem's model in a models folder: umxl_<stem>.onnx."""
    return f"umxl_{stem}.onnx"


MODEL_FILES = tuple(model_file(s) for s in MODEL_STEMS)
# The optional joint model beside the four: the same input, the four stems' magnitudes out
# of one run, [1, 4, 2, NUM_BINS, CHUNK_FRAMES] in MODEL_STEMS order (the library runs it in
# place of the four when a request needs two or more of them).
JOINT_MODEL_FILE = "umxl_joint.onnx"


def data_root():
    """The folder of the rendered songs (models/data/render.py writes, training and the
    benchmark read): $STEMFORGE_DATA, else $XDG_CACHE_HOME/stemforge/data, else
    ~/.cache/stemforge/data."""
    return os.environ.get("STEMFORGE_DATA") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "stemforge", "data")


# The model set: VERSION beside the four models names the set on its first line and gives
# the SHA-256 of each file on the next lines, as sha256sum writes them ("<hex>  <file>"):
# the four models, then the joint model when the set has one; so that
# `tail -n +2 VERSION | sha256sum -c` in the models folder checks them.
# models/train/export.py writes it with every model set; the tool's --version and the
# binding's models_version() read it.
VERSION_FILE = "VERSION"


def file_sha256(path):
    """The SHA-256 of a file, as hexadecimal text."""
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read_models_version(models_dir):
    """{"name": the set's name, "sha256": {model file: hex digest}} from models_dir/VERSION,
    or None when there is no such file; ValueError names what is wrong with a bad one."""
    path = os.path.join(models_dir, VERSION_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    if not lines or not lines[0].strip():
        raise ValueError(f"{path}: the first line must name the model set")
    digests = {}
    for line in lines[1:]:
        digest, _, name = line.partition("  ")
        if len(digest) != 64 or not name:
            raise ValueError(f"{path}: not a line '<sha256>  <file>': {line!r}")
        digests[name] = digest
    if not set(MODEL_FILES) <= set(digests) or not set(digests) <= {*MODEL_FILES, JOINT_MODEL_FILE}:
        raise ValueError(f"{path}: wants a digest of each of {', '.join(MODEL_FILES)} "
                         f"(and of {JOINT_MODEL_FILE} when the set has one), of no other file")
    return {"name": lines[0].strip(), "sha256": digests}


def write_models_version(models_dir, name):
    """Writes models_dir/VERSION for the four models in it and its joint model, if there is
    one, named name; returns its path."""
    if not name.strip() or "\n" in name:
        raise ValueError("a model set's name is one line of text")
    files = MODEL_FILES + ((JOINT_MODEL_FILE,) if os.path.exists(os.path.join(models_dir, JOINT_MODEL_FILE)) else ())
    lines = [name.strip()] + [f"{file_sha256(os.path.join(models_dir, f))}  {f}" for f in files]
    path = os.path.join(models_dir, VERSION_FILE)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".tmp", path)
    return path
