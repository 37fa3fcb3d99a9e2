"""The facts that the binding, the scripts and the training code share with the library.

    from stemforge import shared      # bindings/python on sys.path; loads no library

Plain values and a function; importing it loads nothing native. The scripts (scripts/) and
the training code (models/) find it through a sys.path entry to bindings/python, so nothing
needs installing. The library states the same facts in src/stemforge_internal.h, and the
binding's tests (test_stemforge.Shared) compare the two, so the Python side cannot drift.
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


def data_root():
    """The folder of the rendered songs (models/data/render.py writes, training and the
    benchmark read): $STEMFORGE_DATA, else $XDG_CACHE_HOME/stemforge/data, else
    ~/.cache/stemforge/data."""
    return os.environ.get("STEMFORGE_DATA") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "stemforge", "data")
