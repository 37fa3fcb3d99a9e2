"""Loads the models through the library itself and times a separation with them.

    python3 -m models.train.check_library [--models models] [--against DIR] [--rounds 3] [--song PATH]
                     [--lib build-train/libstemforge.so]

Builds the library into build-train/ unless --lib names one, calls stemforge_init on the
model directory, separates a song (default: the longest validation mixture) into all
stems, and prints the real-time factor (song seconds per second of separation). Then it
separates the same song with identity models (tests/fixtures/make_models.py), whose runs
cost next to nothing, and takes the difference over chunks x 4 as the time of one model
run on one chunk through the library. With --against, the other model folder is timed the
same way in the same run, alternating (identity, A, B) --rounds times, and the ratio of
the per-chunk times B / A of each round and their median are printed: the machine is
shared, so only figures taken side by side compare. Other work only ever adds time, so
the ratio of the fastest rounds (each folder's fastest separation less the fastest
identity one) is printed too, the steadier figure beside a busy machine.
"""
import argparse
import os
import subprocess
import sys
import tempfile


from models import ROOT
from models.train.common import data_root, scan_songs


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
    p.add_argument("--against", default=None, help="models to time side by side (e.g. the shipped ones)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--song", default=None)
    p.add_argument("--lib", default=None)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build-train"))
    args = p.parse_args()
    # The binding loads the library named by $STEMFORGE_LIBRARY and nothing else.
    os.environ["STEMFORGE_LIBRARY"] = os.path.abspath(args.lib or build(args.build_dir))
    import stemforge
    song = args.song
    if song is None:
        songs = scan_songs(os.path.join(data_root(), "valid"))
        if not songs:
            sys.exit("check_library: no validation song; pass --song")
        song = os.path.join(max(songs, key=lambda s: s.n).path, "mixture.wav")
    def separate(models):
        try:
            stemforge.init(models)
        except stemforge.Error as e:
            sys.exit(f"check_library: cannot load the models from {models}: {e}")
        with tempfile.TemporaryDirectory(prefix="stemforge-check-") as out:
            try:
                doc = stemforge.separate(song, out)
            except stemforge.Error as e:
                sys.exit(f"check_library: {song}: {e}")
        stemforge.cleanup()
        return doc

    def report(models, doc, base):
        per_run = 1000 * (doc["elapsed_s"] - base["elapsed_s"]) / (doc["chunks"] * 4)
        print(f"{models}: {doc['duration_s']:.1f} s of audio, {doc['chunks']} chunks, all stems in "
              f"{doc['elapsed_s']:.2f} s ({doc['duration_s'] / doc['elapsed_s']:.1f}x real time); with "
              f"identity models {base['elapsed_s']:.2f} s; one model run on one chunk {per_run:.1f} ms", flush=True)
        return per_run

    print(f"{song}")
    ratios, fastest = [], {}
    with tempfile.TemporaryDirectory(prefix="stemforge-identity-") as ident:
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "fixtures", "make_models.py"),
                        ident, "identity"], check=True)
        def timed(models, base=None):
            doc = separate(models)
            fastest[models] = min(fastest.get(models, doc["elapsed_s"]), doc["elapsed_s"])
            return doc if base is None else report(models, doc, base)
        for _ in range(args.rounds if args.against else 1):
            base = timed(ident)
            mine = timed(args.models, base)
            if args.against:
                ratios.append(mine / timed(args.against, base))
    if ratios:
        steady = (fastest[args.models] - fastest[ident]) / (fastest[args.against] - fastest[ident])
        print(f"per-chunk time {args.models} / {args.against}: " + ", ".join(f"{r:.2f}" for r in ratios)
              + f"; median {sorted(ratios)[len(ratios) // 2]:.2f}; fastest rounds {steady:.2f}")


if __name__ == "__main__":
    main()
