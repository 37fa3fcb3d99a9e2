#!/usr/bin/python3
"""Real instrumental music from Debian's game soundtracks, as accompaniment for training.

    models/data/music.py [--root ROOT] [--models models] [--library PATH]

The rendered songs' accompaniment comes from soundfonts and sample kits; these tracks were
composed, played and mixed by people (orchestral, rock, electronic and ambient game music
without singing). Each track is decoded once to ROOT/music/<package>/<track>.wav (16-bit
stereo 44.1 kHz, renamed into place when complete), and screened for singing without
listening: the shipped vocals model separates three 10-second excerpts of it, and a
track whose vocals output carries more than VOCALS_LIMIT_DB of the excerpts' energy is
left out. The limit is the shipped model's worst leakage on the isolated real guitar
tracks (-9.2 dB): below it the output is what that model gives any lead instrument, above
it there may be a voice (a false alarm only costs a track). ROOT/music/index.json lists every track with
its package, licence, length, the screen's figure and whether it is used.

The split is by package (each package is one game's composers): VALID_PACKAGES give the
validation's real accompaniment, the others train. None of these packages shares
recordings with the held-out sound families of test/. Only the packages listed in
PACKAGES are read: all installed by scripts/setup --training, the two that only Debian 13
ships (openrct2-openmsx, taisei-data) unpacked into DEBIAN13_ROOT instead. A run adds the
tracks that are not in the index yet and leaves the others as they are.
"""
import argparse
import fnmatch
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

if __package__ in (None, ""):  # run as a file: the same as python3 -m models.data.music, from the tree's root
    _ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    os.execve(sys.executable, [sys.executable, "-m", "models.data.music"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [_ROOT, os.environ.get("PYTHONPATH")]))))

import numpy as np
import soundfile as sf

from stemforge import shared  # noqa: E402

# The packages that only Debian 13 ships: unpacked here, not installed, by scripts/setup
# --training (its install_training_trixie; the folder's name is written there too).
DEBIAN13_ROOT = os.path.join(os.environ.get("STEMFORGE_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "stemforge"), "debian13-root")

# package: (files or archives, licence of the music as its copyright file states it). A
# pattern ARCHIVE!MEMBERS names the tracks inside zip archives (each member is unpacked by
# decode()); a track's name is its member's, after the archive's when ARCHIVE is a pattern.
PACKAGES = {
    "hyperrogue-music": ("/usr/share/hyperrogue/music/*.ogg",
                         "CC-BY-SA-3.0, CC-BY-SA-4.0, CC-BY-3.0 (per track, /usr/share/doc/hyperrogue-music/copyright)"),
    "singularity-music": ("/usr/share/games/singularity/music/**/*.ogg", "CC-BY-SA-3.0"),
    "warzone2100-music": ("/usr/share/games/warzone2100/music/**/*.opus",
                          "CC-BY-SA-3.0 (aftermath soundtrack), GPL-2+ (original and legacy soundtracks)"),
    "nexuiz-music": ("/usr/share/games/nexuiz/data/music.pk3", "GPL-2+"),
    "asc-music": ("/usr/share/games/asc/music/*.mp3", "GPL-2+"),
    "fb-music-high": ("/usr/share/games/frozen-bubble/snd/*.xm", "GPL-2+"),
    "wesnoth-1.16-music": ("/usr/share/games/wesnoth/1.16/data/core/music/*.ogg", "GPL-2+"),
    "ufoai-music": ("/usr/share/games/ufoai/base/0music.pk3",
                    "CC-BY-3.0, CC-BY-SA-3.0, GPL-2, GPL-2+ (per track, /usr/share/doc/ufoai-music/copyright)"),
    "0ad-data": ("/usr/share/games/0ad/mods/public/public.zip!audio/music/*.ogg", "CC-BY-SA-3.0"),
    "planetblupi-music-ogg": ("/usr/share/planetblupi/music/*.ogg", "GPL-3+"),
    "openrct2-openmsx": (DEBIAN13_ROOT + "/usr/share/openrct2/object/official/music/*.parkobj!*.ogg",
                         "CC-BY-SA-4.0; public domain (fairground2, ragtime2; "
                         "/usr/share/doc/openrct2-openmsx/copyright)"),
    "colobot-common-sounds": ("/usr/share/games/colobot/music/*.ogg", "GPL-3+"),
    "marsshooter-data": ("/usr/share/games/marsshooter/audio/music/*.ogg", "CC-BY-SA-3.0"),
    "blobwars-data": ("/usr/share/games/blobwars/music/*",
                      "CC-BY-SA-3.0, CC-BY-3.0 (per track, /usr/share/doc/blobwars-data/copyright)"),
    "flare-game": ("/usr/share/games/flare/mods/fantasycore/music/*.ogg", "CC-BY-SA-3.0+"),
    "taisei-data": (DEBIAN13_ROOT + "/usr/share/taisei/00-taisei.zip!bgm/*.opus", "CC-BY-4.0"),
}
NOT_TRACKS = (".tags",)  # files beside the tracks (blobwars' track titles)
VOCALS_LIMIT_DB = -9.0
VALID_PACKAGES = {"singularity-music"}
EXCERPT_S = 10
RATE = shared.SAMPLE_RATE

data_root = shared.data_root


def track_files(package):
    """(name, path) of every track of a package; tracks inside a .pk3 (zip) or an archive
    of an ARCHIVE!MEMBERS pattern are unpacked into a temporary folder by decode()."""
    pattern, _ = PACKAGES[package]
    out = []
    if "!" in pattern:
        archives, members = pattern.split("!", 1)
        for path in sorted(glob.glob(archives)):
            prefix = os.path.splitext(os.path.basename(path))[0] + "_" if glob.has_magic(archives) else ""
            with zipfile.ZipFile(path) as z:
                out += [(prefix + os.path.splitext(os.path.basename(n))[0], f"{path}!{n}")
                        for n in sorted(z.namelist()) if fnmatch.fnmatch(n, members)]
        return out
    for path in sorted(p for p in glob.glob(pattern, recursive=True) if not p.endswith(NOT_TRACKS)):
        if path.endswith(".pk3"):
            with zipfile.ZipFile(path) as z:
                out += [(os.path.splitext(os.path.basename(n))[0], f"{path}!{n}") for n in sorted(z.namelist())
                        if n.endswith(".ogg")]
        else:
            rel = os.path.relpath(path, os.path.dirname(pattern.split("*")[0]))
            out.append((os.path.splitext(rel)[0].replace("/", "_").replace(" ", "_"), path))
    return out


def decode(src, dst):
    """Decodes src (a file, or archive!member) to a 16-bit stereo 44.1 kHz WAV at dst."""
    with tempfile.TemporaryDirectory(prefix="stemforge-music-") as tmp:
        if "!" in src:
            archive, member = src.split("!", 1)
            with zipfile.ZipFile(archive) as z:
                src = z.extract(member, tmp)
        part = dst + ".part.wav"
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", src, "-ar", str(RATE), "-ac", "2",
                        "-c:a", "pcm_s16le", part], check=True)
        os.replace(part, dst)


def screen(lib, path, work):
    """Energy of the vocals output over the input's, in dB, on three 10-s excerpts (at a
    quarter, half and three quarters of the track)."""
    info = sf.info(path)
    n = info.frames
    picks = []
    for at in (0.25, 0.5, 0.75):
        start = max(0, int(at * n) - EXCERPT_S * RATE // 2)
        x, _ = sf.read(path, start=start, frames=EXCERPT_S * RATE, dtype="int16", always_2d=True)
        picks.append(x)
    x = np.concatenate(picks)
    clip = os.path.join(work, "excerpt.wav")
    sf.write(clip, x, RATE, subtype="PCM_16")
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    lib.separate(clip, out, ["vocals"])
    v, _ = sf.read(os.path.join(out, "excerpt_vocals.wav"), dtype="float64", always_2d=True)
    e_in = float(np.sum((x.astype(np.float64) / 32768) ** 2))
    return float(10 * np.log10((float(np.sum(v ** 2)) + 1e-12) / (e_in + 1e-12)))


def prepare(root, models, library):
    from models.eval import library as eval_library
    lib = eval_library.binding(library)
    out_root = os.path.join(root, "music")
    os.makedirs(out_root, exist_ok=True)
    index_path = os.path.join(out_root, "index.json")
    index = json.load(open(index_path)) if os.path.exists(index_path) else {}
    lib.init(os.path.abspath(models))
    with tempfile.TemporaryDirectory(prefix="stemforge-screen-") as work:
        for package in PACKAGES:
            os.makedirs(os.path.join(out_root, package), exist_ok=True)
            for name, src in track_files(package):
                key = f"{package}/{name}"
                dst = os.path.join(out_root, package, name + ".wav")
                if key in index and (os.path.exists(dst) or index[key].get("error")):
                    continue
                try:
                    decode(src, dst)
                except subprocess.CalledProcessError:
                    index[key] = {"package": package, "source": src, "used": False, "error": "does not decode"}
                    print(f"{key}: does not decode, left out", flush=True)
                    continue
                seconds = sf.info(dst).frames / RATE
                vocals_db = screen(lib, dst, work) if seconds >= 3 * EXCERPT_S else None
                index[key] = {"package": package, "licence": PACKAGES[package][1], "source": src,
                              "duration_s": round(seconds, 2),
                              "vocals_db": None if vocals_db is None else round(vocals_db, 2),
                              "used": None}
                index[key]["used"] = usable(index[key])
                print(f"{key}: {seconds:.0f} s, vocals output {index[key]['vocals_db']} dB"
                      f"{'' if index[key]['used'] else ' (left out)'}", flush=True)
                with open(index_path + ".tmp", "w") as f:
                    json.dump(index, f, indent=1)
                os.replace(index_path + ".tmp", index_path)
    lib.cleanup()
    for v in index.values():
        v["used"] = usable(v)
    used = [v for v in index.values() if v["used"]]
    with open(index_path + ".tmp", "w") as f:
        json.dump(index, f, indent=1)
    os.replace(index_path + ".tmp", index_path)
    print(f"music: {len(used)} of {len(index)} tracks used, {sum(v['duration_s'] for v in used) / 3600:.2f} h")


def usable(entry):
    return entry.get("vocals_db") is not None and entry["vocals_db"] <= VOCALS_LIMIT_DB


def load_index(root=None):
    """ROOT/music/index.json ({package/track: entry}), {} before the first prepare()."""
    path = os.path.join(root or data_root(), "music", "index.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def used_tracks(root=None, split="train", without=()):
    """Paths of the screened tracks of a split ("train" or "valid"), but for those of the
    packages `without`."""
    out_root = os.path.join(root or data_root(), "music")
    index = load_index(root)
    return [os.path.join(out_root, k + ".wav") for k, v in sorted(index.items())
            if usable(v) and (v["package"] in VALID_PACKAGES) == (split == "valid") and v["package"] not in without
            and os.path.exists(os.path.join(out_root, k + ".wav"))]


def main(argv=None):
    root_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=data_root())
    ap.add_argument("--models", default=os.path.join(root_dir, "models"), help="models for the singing screen")
    ap.add_argument("--library", default=None)
    a = ap.parse_args(argv)
    prepare(a.root, a.models, a.library)
    return 0


if __name__ == "__main__":
    sys.exit(main())
