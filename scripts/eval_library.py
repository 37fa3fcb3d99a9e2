"""A minimal ctypes loader of libstemforge for the quality benchmark.

One library instance per process: the benchmark's worker processes each load it once and
call stemforge_init with the models under test.
"""
import ctypes
import glob
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find_library(explicit=None):
    """The file to load: the given path, $STEMFORGE_LIBRARY, build-data/ of the source tree,
    else the newest build*/libstemforge.so there."""
    for path in (explicit, os.environ.get("STEMFORGE_LIBRARY")):
        if path:
            return os.path.abspath(path)
    own = os.path.join(ROOT, "build-data", "libstemforge.so")
    if os.path.exists(own):
        return own
    builds = sorted(glob.glob(os.path.join(ROOT, "build*", "libstemforge.so")), key=os.path.getmtime)
    if not builds:
        raise FileNotFoundError("no libstemforge.so: build it with "
                                "cmake -B build-data -S . && cmake --build build-data -j4")
    return builds[-1]


class Library:
    def __init__(self, path):
        self.path = path
        lib = ctypes.CDLL(path)
        lib.stemforge_init.argtypes = [ctypes.c_char_p]
        lib.stemforge_init.restype = ctypes.c_int
        lib.stemforge_last_error.argtypes = []
        lib.stemforge_last_error.restype = ctypes.c_char_p
        lib.stemforge_separate.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                           ctypes.POINTER(ctypes.c_char_p)]
        lib.stemforge_separate.restype = ctypes.c_int
        lib.stemforge_cleanup.argtypes = []
        lib.stemforge_cleanup.restype = None
        self.lib = lib

    def _error(self, what):
        msg = self.lib.stemforge_last_error()
        return RuntimeError(f"{what}: {msg.decode('utf-8', 'replace') if msg else 'unknown error'}")

    def init(self, model_dir):
        if self.lib.stemforge_init(os.fsencode(model_dir)) != 0:
            raise self._error(f"stemforge_init({model_dir})")

    def separate(self, in_path, out_dir, stems=None):
        """Runs the separation; returns the report as a dict (paths, duration_s, chunks,
        elapsed_s)."""
        out = ctypes.c_char_p()
        sj = json.dumps(stems).encode() if stems else None
        if self.lib.stemforge_separate(os.fsencode(in_path), os.fsencode(out_dir), sj, ctypes.byref(out)) != 0:
            raise self._error(f"stemforge_separate({in_path})")
        return json.loads(out.value.decode())

    def cleanup(self):
        self.lib.stemforge_cleanup()
