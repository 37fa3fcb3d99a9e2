"""The recorded sound sources that Debian packages ship, and the split each one belongs to.

Splits are made by sound family, never by file name: two sources that share sample data
(one copied from the other, or both from the same recordings) always sit in the same split.
`python3 -m models.data.sources` (or running this file) hashes the sample data of the
drum kits and the spoken words and prints every sharing it finds across splits.
"""
import collections
import glob
import hashlib
import os
import re
import shutil

SF2 = "/usr/share/sounds/sf2"
SF3 = "/usr/share/sounds/sf3"
HYDROGEN = "/usr/share/hydrogen/data/drumkits"
KTUBERLING = "/usr/share/ktuberling/sounds"
QABCS = "/usr/share/qabcs/abcs"
KLETTRES = "/usr/share/klettres"
SECTOID = "/usr/share/games/fretsonfire/data/songs/sectoid"

# General MIDI soundfonts. FluidR3 and MuseScore General share samples (one family);
# TimGM6mb and the csound GM bank share many byte-identical samples (another family).
SOUNDFONTS = {
    "fluidr3": (SF2 + "/FluidR3_GM.sf2", "fluid"),
    "musescore": (SF3 + "/MuseScore_General_Full.sf3", "fluid"),
    "timgm": (SF2 + "/TimGM6mb.sf2", "timgm"),
    "csound": (SF2 + "/sf_GMbank.sf2", "timgm"),
    "opl3": (SF2 + "/OPL-3_FM_128M.sf2", "opl3"),
}
# The two multisampled acoustic kits of avldrums (preset at bank 0, program 0).
AVL_KITS = {
    "avl_black_pearl": SF2 + "/Black_Pearl_4_LV2.sf2",
    "avl_red_zeppelin": SF2 + "/Red_Zeppelin_4_LV2.sf2",
}

HELD_OUT_KITS = {"The Black Pearl 1.0", "VariBreaks", "Audiophob"}
# Hydrogen kits of hand percussion: extra percussion beside a kit. "Gimme A Hand" shares
# 15 samples with the avldrums kits, so it goes with them into the held-out split.
PERCUSSION_KITS = {"circAfrique v4": "train", "Gimme A Hand 1.0": "test"}
GUITAR_STRUMS = "belofilms_GuitarStrums"

# Renderer 11 draws its training songs' words from more speakers and languages: the Mandarin
# syllables of gcin-voice, by its two speakers (file 3.ogg of each syllable: Edward Der-Hua
# Liu, GPL-3 or LGPL-3; 5.ogg: Chu Lo for ChionMeilin, CC-BY-3; both named in the package's
# copyright file), and the unit voices of 0 A.D. (CC-BY-SA-3.0), which speak Greek, Latin,
# Persian and Napatan (Meroitic), unpacked from its archive by zeroad_voices(). Every
# speaker of these is a training speaker. fillets-ng-data-cs and -nl (22,050 Hz) and
# asterisk-core-sounds-en-wav (8,000 Hz telephone prompts) are recorded far narrower than
# voice.MIN_BANDWIDTH (measured 5-13 kHz and 4.5 kHz), so no word of theirs would pass
# the screen: they are not pooled.
MORE_VOICES_FROM = 11
GCIN_VOICE = "/usr/share/gcin-voice/ogg"
GCIN_SPEAKERS = ("3", "5")
ZEROAD_ARCHIVE = "/usr/share/games/0ad/mods/public/public.zip"
ZEROAD_VOICES = "audio/voice/"  # <civilisation>/civ/<unit>_<order>_<n>.ogg; global/ holds a dog

HELD_OUT_WORD_LANGS = {("ktuberling", "ru"), ("ktuberling", "lt"), ("ktuberling", "el"),
                       ("qabcs", "ru"), ("qabcs", "be")}
HELD_OUT_FESTIVAL = "ked_diphone"

# Renderer 6 draws its training songs from more sources: the FM soundfont's family, the
# syllables and letters klettres records in fifteen languages (but none of a held-out
# language, whose speakers may be the held-out words' own), and more festival voices that
# sing: women's, a child's and men's, in Italian, Czech and Finnish.
MORE_SOURCES_FROM = 6
TRAIN_FONT_FAMILIES = {1: ["fluid"], MORE_SOURCES_FROM: ["fluid", "opl3"]}
FESTIVAL_TRAIN_VOICES = {1: ["kal_diphone"],
                         MORE_SOURCES_FROM: ["kal_diphone", "pc_diphone", "lp_diphone", "czech_dita",
                                             "czech_krb", "czech_machac", "czech_ph", "suo_fi_lj_diphone",
                                             "hy_fi_mv_diphone"]}


# Hydrogen's full drum kits for training songs, by the first renderer version that uses
# them. Written out rather than read from the folder, where a package that adds kits
# (hydrogen-data ships two there) would otherwise change the songs of earlier renderers.
# Renderer 7 adds more instruments: hydrogen-data's drum machine, and the Synthesis
# ToolKit's physical and FM models and its drum recordings (stk.py), none of a soundfont's
# family. hydrogen-data's GMRockKit is used nowhere: 82 of its samples are those of the
# held-out Black Pearl kits.
MORE_INSTRUMENTS_FROM = 7
TRAIN_KITS = {1: ["BJA_Pacific", "ColomboAcousticDrumkit", "ElectricEmpireKit", "ForzeeStereo", "HardElectro1",
                  "Millo-Drums_v.1", "Millo_MultiLayered2", "Millo_MultiLayered3", "rumpf_kit_z01_h2"]}
TRAIN_KITS[MORE_INSTRUMENTS_FROM] = TRAIN_KITS[1] + ["TR808EmulationKit"]
STK_DEMO = "/usr/bin/stk-demo"
FAKETIME = "/usr/bin/faketime"  # stk.py plays under a stopped clock
STK_RAWWAVES = "/usr/share/stk/rawwaves"


def family_split(split):
    """'train' and 'valid' draw on the training families; 'test' on the held-out ones."""
    return "test" if split == "test" else "train"


def _by_version(table, version):
    return table[max(v for v in table if v <= version)]


def _font_families(split, version):
    return ["timgm"] if family_split(split) == "test" else _by_version(TRAIN_FONT_FAMILIES, version)


def soundfonts(split, version=MORE_SOURCES_FROM):
    """The split's soundfonts for songs of a renderer version."""
    fams = _font_families(split, version)
    return {k: p for k, (p, f) in SOUNDFONTS.items() if f in fams and os.path.exists(p)}


def avl_kits(split):
    return dict(AVL_KITS) if family_split(split) == "test" else {}


def hydrogen_kits(split, version=MORE_INSTRUMENTS_FROM):
    """Names of the hydrogen drum kits (full kits only) of a split's songs of a renderer version."""
    return sorted(HELD_OUT_KITS) if family_split(split) == "test" else list(_by_version(TRAIN_KITS, version))


def uses_stk(split, version=MORE_INSTRUMENTS_FROM):
    """Whether a split's songs of a renderer version play parts on STK's instruments."""
    return family_split(split) == "train" and version >= MORE_INSTRUMENTS_FROM


def percussion_kits(split):
    return sorted(k for k, s in PERCUSSION_KITS.items() if s == family_split(split))


def guitar_strums(split):
    """The real strummed-guitar recordings: one in three chords is held out."""
    files = sorted(glob.glob(os.path.join(HYDROGEN, GUITAR_STRUMS, "*.flac")))
    chords = sorted({re.sub(r"(_(DOWN|Down|UP))?_\d+(wav)?\.flac$", "", os.path.basename(f)) for f in files})
    held = set(chords[1::3])
    # "Bflat major" and "Bmajor" share two recordings: they stay together.
    if ("Bflat major" in held) != ("Bmajor" in held):
        held -= {"Bflat major", "Bmajor"}
    want_test = family_split(split) == "test"
    out = collections.defaultdict(list)
    for f in files:
        c = re.sub(r"(_(DOWN|Down|UP))?_\d+(wav)?\.flac$", "", os.path.basename(f))
        if (c in held) == want_test:
            out[c].append(f)
    return dict(out)


def zeroad_voices(root=None):
    """{civilisation: [files]} of 0 A.D.'s unit voices, unpacked once from its archive into
    ROOT/voices/0ad-data/ (renamed into place when complete); {} without the package."""
    import zipfile
    from stemforge import shared
    if not os.path.exists(ZEROAD_ARCHIVE):
        return {}
    dst = os.path.join(root or shared.data_root(), "voices", "0ad-data")
    if not os.path.isdir(dst):
        tmp = f"{dst}.tmp-{os.getpid()}"
        with zipfile.ZipFile(ZEROAD_ARCHIVE) as z:
            for n in z.namelist():
                if n.startswith(ZEROAD_VOICES) and n.endswith(".ogg") and "/global/" not in n:
                    z.extract(n, tmp)
        try:
            os.replace(os.path.join(tmp, ZEROAD_VOICES), dst)
        except OSError:  # another process unpacked them first
            if not os.path.isdir(dst):
                raise
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return {c: sorted(glob.glob(os.path.join(dst, c, "*", "*.ogg"))) for c in sorted(os.listdir(dst))}


def word_pools(split, version=MORE_VOICES_FROM, root=None):
    """{(package, language): [files]} of spoken words for a split's songs of a renderer
    version (ROOT, the data root, holds the unpacked 0 A.D. voices)."""
    pools = {}
    for d in sorted(glob.glob(KTUBERLING + "/*/")):
        lang = os.path.basename(d.rstrip("/"))
        files = sorted(glob.glob(d + "*.ogg") + glob.glob(d + "*.wav"))
        if files:
            pools[("ktuberling", lang)] = files
    for d in sorted(glob.glob(QABCS + "/*/sounds/")):
        lang = d.rstrip("/").split("/")[-2]
        files = sorted(glob.glob(d + "words/*.ogg") + glob.glob(d + "alpha/*.ogg"))
        if files:
            pools[("qabcs", lang)] = files
    want_test = family_split(split) == "test"
    pools = {k: v for k, v in pools.items() if (k in HELD_OUT_WORD_LANGS) == want_test}
    if not want_test and version >= MORE_SOURCES_FROM:
        held_langs = {lang for _, lang in HELD_OUT_WORD_LANGS}
        for d in sorted(glob.glob(KLETTRES + "/*/")):
            lang = os.path.basename(d.rstrip("/"))
            files = sorted(glob.glob(d + "alpha/*.ogg") + glob.glob(d + "syllab/*.ogg"))
            if files and lang not in held_langs:
                pools[("klettres", lang)] = files
    if not want_test and version >= MORE_VOICES_FROM:
        for speaker in GCIN_SPEAKERS:
            files = sorted(glob.glob(os.path.join(GCIN_VOICE, "*", speaker + ".ogg")))
            if files:
                pools[("gcin-voice", "zh_" + speaker)] = files
        for civ, files in zeroad_voices(root).items():
            if files:
                pools[("0ad-data", civ)] = files
    return pools


def festival_voices(split, version=MORE_SOURCES_FROM):
    """The festival voices that sing the split's songs of a renderer version."""
    if family_split(split) == "test":
        return [HELD_OUT_FESTIVAL]
    return list(_by_version(FESTIVAL_TRAIN_VOICES, version))


def missing(split, version):
    """The sources a split's songs of a renderer version need that this machine lacks."""
    fams = _font_families(split, version)
    out = [p for p, f in SOUNDFONTS.values() if f in fams and not os.path.exists(p)]
    out += [f"festival voice {v}" for v in festival_voices(split, version)
            if not glob.glob(f"/usr/share/festival/voices/*/{v}")]
    if family_split(split) == "train" and version >= MORE_SOURCES_FROM and not os.path.isdir(KLETTRES):
        out.append(KLETTRES)
    out += [os.path.join(HYDROGEN, k) for k in hydrogen_kits(split, version) + percussion_kits(split)
            if not os.path.exists(os.path.join(HYDROGEN, k, "drumkit.xml"))]
    if uses_stk(split, version):
        out += [p for p in (STK_DEMO, FAKETIME) if not os.path.exists(p)]
    if family_split(split) == "train" and version >= MORE_VOICES_FROM:
        out += [p for p in (GCIN_VOICE, ZEROAD_ARCHIVE) if not os.path.exists(p)]
    return out


def split_rule_text():
    lines = ["train/valid: soundfonts " + ", ".join(soundfonts("train")) +
             "; hydrogen kits " + ", ".join(hydrogen_kits("train")) +
             "; percussion " + ", ".join(percussion_kits("train")) +
             "; words " + ", ".join(f"{p}/{l}" for p, l in word_pools("train")) +
             "; festival " + ", ".join(festival_voices("train")) +
             ("; STK's instruments" if uses_stk("train") else ""),
             "test: soundfonts " + ", ".join(soundfonts("test")) + "; avldrums " +
             ", ".join(avl_kits("test")) + "; hydrogen kits " + ", ".join(hydrogen_kits("test")) +
             "; words " + ", ".join(f"{p}/{l}" for p, l in word_pools("test")) +
             "; festival " + ", ".join(festival_voices("test"))]
    return "\n".join(lines)


def _hash_audio(path, **read):
    import numpy as np
    import soundfile as sf
    x, _ = sf.read(path, dtype="int16", always_2d=True, **read)
    return hashlib.sha1(np.ascontiguousarray(x[:, 0]).tobytes()).hexdigest()


def _sf2_sample_hashes(path):
    """Hashes of the sample data of every sample header of an sf2 file."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    smpl = shdr = None
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"LIST":
            sub, p, end = data[pos + 8:pos + 12], pos + 12, pos + 8 + size
            while p + 8 <= end:
                c2, s2 = data[p:p + 4], struct.unpack("<I", data[p + 4:p + 8])[0]
                if c2 == b"smpl":
                    smpl = data[p + 8:p + 8 + s2]
                elif c2 == b"shdr":
                    shdr = data[p + 8:p + 8 + s2]
                p += 8 + s2 + (s2 & 1)
        pos += 8 + size + (size & 1)
    hashes = set()
    for i in range(0, len(shdr) - 46, 46):
        start, end = struct.unpack("<II", shdr[i + 20:i + 28])
        if end - start > 64:
            hashes.add(hashlib.sha1(smpl[2 * start:2 * end]).hexdigest())
    return hashes


def sharing_report():
    """Hashes every source of every split and returns the lines of sharing across splits."""
    owners = collections.defaultdict(set)
    for split in ("train", "test"):
        for kit in hydrogen_kits(split) + percussion_kits(split):
            for f in glob.glob(os.path.join(HYDROGEN, kit, "*")):
                if not f.endswith((".xml", ".h2song", "README", ".txt")):
                    try:
                        owners[_hash_audio(f)].add((split, "kit:" + kit))
                    except RuntimeError:
                        pass
        for chord, files in guitar_strums(split).items():
            for f in files:
                owners[_hash_audio(f)].add((split, "strum:" + chord))
        if uses_stk(split):  # STK's drum and attack recordings: 16-bit big-endian, 22,050 Hz
            for f in glob.glob(os.path.join(STK_RAWWAVES, "*.raw")):
                raw = {"format": "RAW", "subtype": "PCM_16", "endian": "BIG", "samplerate": 22050, "channels": 1}
                owners[_hash_audio(f, **raw)].add((split, "stk:rawwaves"))
        for (pkg, lang), files in word_pools(split).items():
            for f in files:
                owners[_hash_audio(f)].add((split, f"words:{pkg}/{lang}"))
        for name, path in list(soundfonts(split).items()) + list(avl_kits(split).items()):
            if path.endswith(".sf2"):
                for h in _sf2_sample_hashes(path):
                    owners[h].add((split, "sf2:" + name))
    shared = collections.Counter()
    for h, who in owners.items():
        splits = {s for s, _ in who}
        if len(splits) > 1:
            shared[tuple(sorted(n for _, n in who))] += 1
    return [f"{n} samples shared by {', '.join(names)}" for names, n in sorted(shared.items())]


if __name__ == "__main__":
    import sys
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    import models.data  # noqa: F401  (puts the binding, which names the data root, on the path)
    print(split_rule_text())
    lines = sharing_report()
    print("\n".join(lines) if lines else "no sample data shared across splits")
