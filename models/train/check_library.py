#!/usr/bin/python3
"""Loads the models through the library itself and times a separation with them.

    check_library.py [--models models] [--song PATH] [--lib build-train/libstemforge.so]

Builds the library into build-train/ unless --lib names one, calls stemforge_init on the
model directory, separates a song (default: the longest validation mixture) into all
stems, and prints the real-time factor (song seconds per second of separation) and the time
per model run and chunk: the elapsed time over chunks x 4, so transforms included.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from stemnet import data_root, scan_songs  # noqa: E402


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DSTEMFORGE_BUILD_TESTS=OFF",
                    "-DSTEMFORGE_BUILD_TOOLS=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "stemforge"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "libstemforge.so")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default=os.path.join(ROOT, "models"))
    p.add_argument("--song", default=None)
    p.add_argument("--lib", default=None)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build-train"))
    args = p.parse_args()
    lib_path = args.lib or build(args.build_dir)
    lib = ctypes.CDLL(lib_path)
    lib.stemforge_last_error.restype = ctypes.c_char_p
    lib.stemforge_init.argtypes = [ctypes.c_char_p]
    lib.stemforge_separate.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                       ctypes.POINTER(ctypes.c_char_p)]
    song = args.song
    if song is None:
        songs = scan_songs(os.path.join(data_root(), "valid"))
        if not songs:
            sys.exit("check_library: no validation song; pass --song")
        song = os.path.join(max(songs, key=lambda s: s.n).path, "mixture.wav")
    if lib.stemforge_init(args.models.encode()) != 0:
        sys.exit(f"check_library: stemforge_init: {lib.stemforge_last_error().decode()}")
    print(f"stemforge_init({args.models!r}) loaded the four models")
    with tempfile.TemporaryDirectory(prefix="stemforge-check-") as out:
        report = ctypes.c_char_p()
        if lib.stemforge_separate(song.encode(), out.encode(), None, ctypes.byref(report)) != 0:
            sys.exit(f"check_library: stemforge_separate: {lib.stemforge_last_error().decode()}")
        doc = json.loads(report.value.decode())
    lib.stemforge_cleanup()
    rtf = doc["duration_s"] / doc["elapsed_s"]
    per_run = 1000 * doc["elapsed_s"] / (doc["chunks"] * 4)
    print(f"{song}: {doc['duration_s']:.1f} s of audio, {doc['chunks']} chunks, separated in "
          f"{doc['elapsed_s']:.2f} s: {rtf:.1f}x real time, {per_run:.1f} ms per model run and chunk "
          f"(transforms included)")


if __name__ == "__main__":
    main()
