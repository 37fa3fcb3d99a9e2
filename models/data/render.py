#!/usr/bin/python3
"""Renders multitrack songs from the recorded sounds of Debian packages.

    models/data/render.py --split train --count 400 [--start 0] [--jobs 12] [--done]
    models/data/render.py --real

Each song is <root>/<split>/<song_id>/ with vocals.wav, drums.wav, bass.wav, other.wav
(16-bit stereo 44.1 kHz, equal length), meta.json and, in the splits the benchmark
separates (not train/, whose trainer sums the stems itself), mixture.wav (their exact
integer sum). The root is $STEMFORGE_DATA or ~/.cache/stemforge/data. A song is fully
determined by its split and index; a song whose directory exists is skipped, so a stopped
run resumes where it was. Songs are written into a hidden directory (".tmp-...") and
renamed when complete. --done writes <split>/DONE once every song of the range exists.
--real decodes the isolated guitar tracks of fretsonfire-songs-sectoid into <root>/real/.
"""
import argparse
import json
import multiprocessing
import os
import random
import shutil
import sys
import tempfile
import time
import traceback

if __package__ in (None, ""):  # run as a file: the same as python3 -m models.data.render, from the tree's root
    _ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    os.execve(sys.executable, [sys.executable, "-m", "models.data.render"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [_ROOT, os.environ.get("PYTHONPATH")]))))

import numpy as np
import soundfile as sf

from . import compose, drumsynth, dsp, kits, sources, stk, synth, voice
from stemforge import shared  # noqa: E402  (importable through the models package)

# The order in which a song's stems take their effects from the song's random stream (and are
# summed into the mixture), not the library's order: another order would render every song
# differently, and a song must come out bit for bit as it did. Each stem is its own file,
# named after it, so no reader depends on this order. The stems themselves are the library's.
STEMS = ["vocals", "drums", "bass", "other"]
assert sorted(STEMS) == sorted(shared.MODEL_STEMS)
SPLIT_SEED = {"train": 1, "valid": 2, "test": 3}
TAIL = 1.5  # seconds kept after the last bar, for decays and reverb


def renderer_version(split, index):
    """Which version of the renderer makes a song, so every song ever rendered can be made
    again bit for bit. 1: training songs 0-499. 2: training songs 500-899, valid/ and test/;
    it adds drum-kit tuning, training songs without vocals or drums, a mix-bus compressor
    and a closer backing voice under festival. 3: training songs from 900 on; adds a
    lead-guitar line (bends, vibrato, nearly always driven) to about 60 % of the songs.
    valid/ songs 0-11 and test/ songs 0-99 are renderer 2; valid/ from 12 on and test/ from
    100 on are renderer 3, so both sets also measure the lead-guitar songs. 4: training
    songs 1500-1999; three of four driven guitars go through a model of a real drive
    pedal or preamp (dsp.amp) instead of the clipper. 5: training songs from 2000 on; voices
    sung from words hold their vowels and bend their pitch (voice.sing_words, expressive);
    valid/ songs from 60 on are renderer 5 too, so validation also hears the newest songs.
    6: training songs from 2400 on; they draw on more sources (sources.MORE_SOURCES_FROM):
    an FM soundfont, klettres' recorded syllables and nine more festival voices. 7: training
    songs from 3400 on; more instruments (sources.MORE_INSTRUMENTS_FROM): a drum machine's kit,
    and about a third of the soundfont parts played on STK's physical and FM models (stk.py);
    valid/ songs from 100 on are renderer 7 too, a third panel beside the rule's 0-59, and so
    are test/ songs from 500 on: on the held-out families that brings renderer 4's drive
    models and renderer 5's sung words, none of the training-only sources. 8: training songs
    from 4400 on; a Hydrogen kit may be assembled from several kits' pieces, each piece
    retuned and equalised on its own (kits.render's pieces and vary). 9: training songs from
    5400 on; some Hydrogen-kit songs play a kit synthesised from a seed (drumsynth.SynthKit)
    instead, alone or assembled with the training kits' pieces. 10: training songs from 6400
    on; in most of them the voices' formants move, their pitch and length kept
    (voice.shift_formants), so a voice sounds as a singer of another size would. 11: training
    songs from 7400 on; the words also come from more speakers and languages
    (sources.MORE_VOICES_FROM: gcin-voice's Mandarin syllables, 0 A.D.'s unit voices)."""
    if split == "train":
        if index >= VERSION11_FROM:
            return 11
        if index >= VERSION10_FROM:
            return 10
        if index >= VERSION9_FROM:
            return 9
        if index >= VERSION6_FROM:
            return 8 if index >= VERSION8_FROM else (7 if index >= VERSION7_FROM else 6)
        return 1 if index < 500 else (2 if index < 900 else (3 if index < VERSION4_FROM else
                                                            (4 if index < VERSION5_FROM else 5)))
    if split == "valid" and index >= VALID_VERSION5_FROM:
        return 7 if index >= VALID_VERSION7_FROM else 5
    if split == "test" and index >= TEST_VERSION7_FROM:
        return 7
    return 2 if index < VERSION3_FROM[split] else 3


VERSION3_FROM = {"valid": 12, "test": 100}
VALID_VERSION5_FROM = 60
VALID_VERSION7_FROM = 100
TEST_VERSION7_FROM = 500
VERSION4_FROM = 1500
VERSION5_FROM = 2000
VERSION6_FROM = 2400
VERSION7_FROM = 3400
VERSION8_FROM = 4400
VERSION9_FROM = 5400
VERSION10_FROM = 6400
VERSION11_FROM = 7400
assert renderer_version("train", VERSION6_FROM) == sources.MORE_SOURCES_FROM
assert renderer_version("train", VERSION7_FROM) == sources.MORE_INSTRUMENTS_FROM
# From renderer 8 a training song's Hydrogen kit may be assembled from the pieces of all the
# training kits (ASSEMBLED_KITS of the songs), and its pieces retuned each on its own by up
# to PIECE_TUNING semitones with an EQ of their own (VARIED_PIECES of the songs): the held-out
# kits separate up to a quarter of the gap worse than the training kits, so the kits vary more.
VARIED_KITS_FROM = 8
ASSEMBLED_KITS = 0.5
VARIED_PIECES = 0.6
PIECE_TUNING = 3.0
assert renderer_version("train", VERSION8_FROM) == VARIED_KITS_FROM
# From renderer 9 a share of the training songs' Hydrogen kits is a kit synthesised from a
# seed, so that the drums of the song's own score are also heard on kits no library holds.
SYNTH_KITS_FROM = 9
SYNTH_KITS = 0.3
assert renderer_version("train", VERSION9_FROM) == SYNTH_KITS_FROM
# From renderer 10 each vocal part of a training song has, with a chance of VARIED_VOICES,
# its formants moved by up to FORMANT_SHIFT semitones either way: the held-out soundfonts'
# choir voices separate worst of all leads, and the size of the vocal tract is one way
# voices differ.
VARIED_VOICES_FROM = 10
VARIED_VOICES = 0.6
FORMANT_SHIFT = 4.0
assert renderer_version("train", VERSION10_FROM) == VARIED_VOICES_FROM
assert renderer_version("train", VERSION11_FROM) == sources.MORE_VOICES_FROM

PROGRAMS = {
    "bass": [32, 33, 33, 34, 34, 35, 36, 37, 38, 39],
    "pad": [48, 49, 50, 51, 88, 89, 90, 92, 93, 94, 95, 19, 16],
    "keys": [0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 11, 21],
    "guitar": [24, 25, 26, 27, 28, 29, 29, 30, 30, 30],
    "arp": [0, 4, 8, 9, 10, 11, 12, 13, 46, 24, 25, 80, 81, 98, 108],
    "lead": [40, 41, 56, 57, 60, 61, 64, 65, 66, 68, 71, 73, 74, 80, 81, 82, 84, 29, 30],
}
VOICE_PROGRAMS = [52, 53, 54, 85]
STK_SHARE = 0.35  # of a renderer-7 training song's soundfont parts, played on STK's instruments
GM_DRUM_KITS = [0, 8, 16, 24, 25, 32, 40]

data_root = shared.data_root


def song_id(split, index):
    return f"{split}_{index:05d}"


def db(x):
    return 10 ** (x / 20)


def active_rms(x):
    """RMS over the 100 ms blocks that carry sound, so sparse parts get a fair level."""
    n = int(0.1 * dsp.RATE)
    blocks = x[:len(x) // n * n].reshape(-1, n, x.shape[1])
    e = (blocks ** 2).mean(axis=(1, 2))
    if e.max() <= 0:
        return 0.0
    on = e > e.max() * 1e-3
    return float(np.sqrt(e[on].mean()))


def level(x, target_db):
    r = active_rms(x)
    return x * (db(target_db) / r) if r > 0 else x


_pools = {}


def usable_word_pools(split, version, root, jobs=1):
    """The spoken-word pools of a split's songs of a renderer version, only full-bandwidth
    voiced words, pools of >= 8."""
    key = (split, version >= sources.MORE_SOURCES_FROM, version >= sources.MORE_VOICES_FROM)
    if key not in _pools:
        pools = sources.word_pools(split, version, root)
        index = voice.word_index([f for fs in pools.values() for f in fs],
                                 os.path.join(root, "words-index.json"), jobs)
        pools = {k: voice.usable_words(v, index) for k, v in pools.items()}
        _pools[key] = {k: v for k, v in pools.items() if len(v) >= 8}
    return _pools[key]


def strum_part(rng, score, strums, frames):
    """Real strummed-guitar recordings played on the chords; a chord missing from the
    recordings is shifted from the nearest one of the same quality."""
    names = list(strums)
    key_of = {}
    pcs = {"C": 0, "Csharp": 1, "D": 2, "Dsharp": 3, "E": 4, "F": 5, "Fsharp": 6, "G": 7,
           "Gsharp": 8, "A": 9, "Asharp": 10, "Bflat": 10, "B": 11}
    for nm in names:
        head = nm.replace(" ", "")
        for pc_name in sorted(pcs, key=len, reverse=True):
            if head.startswith(pc_name):
                rest = head[len(pc_name):]
                qual = "min" if rest.startswith("minor") and "7b5" not in rest else (
                    "maj" if rest.startswith("major") else "dim")
                key_of[nm] = (pcs[pc_name], qual)
                break
    out = np.zeros((frames, 2))
    beat = score.beat
    step = rng.choice([1.0, 2.0, 2.0, 4.0]) if score.beats_per_bar == 4 else 3.0
    for b in range(score.bars):
        if not any(s.active["other"] for s in score.sections if s.bar0 <= b < s.bar0 + s.bars):
            continue
        root, quality, _ = score.chords[b]
        cands = [(nm, (root - k[0] + 6) % 12 - 6) for nm, k in key_of.items() if k[1] == quality] or \
                [(nm, (root - k[0] + 6) % 12 - 6) for nm, k in key_of.items()]
        cands.sort(key=lambda c: abs(c[1]))
        nm, shift = cands[0]
        pos = 0.0
        while pos < score.beats_per_bar - 1e-6:
            x = dsp.stereo(dsp.read(rng.choice(strums[nm])))
            if shift:
                x = dsp.resample_pitch(x, shift)
            x = dsp.fade(x[:int((step * beat + 0.3) * dsp.RATE)], 0.002, 0.15)
            dsp.mix_in(out, x * rng.uniform(0.7, 1.0), int((b * score.bar + pos * beat) * dsp.RATE))
            pos += step
    return out


def render_song(split, index, root, workdir):
    seed = SPLIT_SEED[split] * 1000003 + index
    rng = random.Random(seed)
    sid = song_id(split, index)
    version = renderer_version(split, index)
    length_target = rng.uniform(20, 58)
    # A few training songs lack a stem altogether, as real music does.
    absent = ()
    if split == "train" and version >= 2:
        r = rng.random()
        absent = ("vocals",) if r < 0.05 else (("drums",) if r < 0.08 else ())
    score = compose.make_score(rng, length_target - TAIL, absent)
    length = score.length
    frames = int(round((length + TAIL) * dsp.RATE))
    meta = {"id": sid, "split": split, "seed": seed, "renderer": version, "absent": list(absent),
            "tempo": score.bpm,
            "key": compose.KEY_NAMES[score.key], "mode": score.mode,
            "beats_per_bar": score.beats_per_bar, "bars": score.bars,
            "sections": [[s.name, s.bar0, s.bars, [k for k, v in s.active.items() if v]] for s in score.sections],
            "drum_style": score.drum_style, "sources": {}}

    fonts = sources.soundfonts(split, version)
    font_name = rng.choice(sorted(fonts))
    font = fonts[font_name]
    meta["sources"]["soundfont"] = font_name

    # Drums: a hydrogen kit (from renderer 9 sometimes a synthesised one), the soundfont's
    # percussion bank, or (held-out) an avldrums kit.
    avl = sources.avl_kits(split)
    r = rng.random()
    if avl and r < 0.35:
        drum_kind = "avl"
    elif r < 0.75:
        drum_kind = "hydrogen"
    else:
        drum_kind = "gm"
    sf_parts = []
    bass_prog = rng.choice(PROGRAMS["bass"])
    sf_parts.append(("bass", synth.Part("bass", score.bass, bass_prog)))
    other_meta = []
    strums = sources.guitar_strums(split)
    strum_role = None
    for role, notes in score.chord_parts:
        if role == "guitar" and strums and strum_role is None and rng.random() < 0.3:
            strum_role = role
            other_meta.append({"role": "guitar", "source": "strums"})
            continue
        prog = rng.choice(PROGRAMS[role])
        sf_parts.append(("other:" + role, synth.Part(role, notes, prog)))
        other_meta.append({"role": role, "program": prog})
    if version >= 3 and rng.random() < 0.6:
        prog = rng.choice([29, 30, 30, 27, 26])
        sf_parts.append(("other:solo", synth.Part("solo", compose.make_solo(rng, score), prog,
                                                  vibrato=rng.uniform(0.15, 0.5), bends=rng.uniform(0.2, 0.6))))
        other_meta.append({"role": "solo", "program": prog})
    if drum_kind == "gm":
        kitprog = rng.choice(GM_DRUM_KITS)
        sf_parts.append(("drums", synth.Part("drums", program=kitprog, hits=score.drums)))
        meta["sources"]["drums"] = {"kind": "gm", "soundfont": font_name, "program": kitprog}

    # Vocals: a lead from recorded words, festival or a soundfont voice; sometimes a backing.
    words = usable_word_pools(split, version, root)
    r = rng.random()
    lead = "words" if r < 0.55 else ("festival" if r < 0.72 else "sfvoice")
    backing = lead == "festival" or rng.random() < 0.3  # festival is never alone
    vocal_meta = {"lead": lead}
    if lead == "sfvoice":
        vp = rng.choice(VOICE_PROGRAMS)
        sf_parts.append(("vocals:lead", synth.Part("voice", score.vocal, vp, vibrato=rng.uniform(0.2, 0.6))))
        vocal_meta["program"] = vp
    back_notes = []
    if backing:
        # Backing voices hold chord tones under the lead's phrases.
        for n in score.vocal:
            if n.dur >= 0.8 * score.beat and rng.random() < 0.7:
                back_notes.append(compose.Note(n.start, n.dur, n.pitch - rng.choice([3, 4, 5, 7, 8, 12]),
                                               max(40, n.vel - 25)))
        back_kind = "words" if lead == "festival" and rng.random() < 0.6 else "sfvoice"
        vocal_meta["backing"] = back_kind
        if back_kind == "sfvoice":
            vp = rng.choice(VOICE_PROGRAMS)
            sf_parts.append(("vocals:backing", synth.Part("voice", back_notes, vp, vibrato=rng.uniform(0.1, 0.4))))
            vocal_meta["backing_program"] = vp

    # From renderer 7 a share of the training songs' parts play on STK's instruments instead.
    on_stk = {}
    if sources.uses_stk(split, version):
        for i, (_, p) in enumerate(sf_parts):
            role = "drums" if p.hits is not None else p.name
            if role in stk.INSTRUMENTS and rng.random() < STK_SHARE:
                on_stk[i] = stk.instrument(rng, role)
        meta["sources"]["stk"] = {sf_parts[i][0]: n for i, n in on_stk.items()}
        if "drums" in meta["sources"]["stk"]:
            meta["sources"]["drums"] = {"kind": "stk", "kit": meta["sources"]["stk"]["drums"]}
    on_font = [p for i, (_, p) in enumerate(sf_parts) if i not in on_stk]
    from_font = iter(synth.render(rng, font, on_font, length, workdir) if on_font else [])
    rendered = [stk.render(rng, p, on_stk[i], length, workdir) if i in on_stk else next(from_font)
                for i, (_, p) in enumerate(sf_parts)]
    parts = {"vocals": [], "drums": [], "bass": [], "other": []}
    for (name, _), x in zip(sf_parts, rendered):
        x = x[:frames]
        parts[name.split(":")[0]].append((name, x))

    if drum_kind == "avl":
        kname = rng.choice(sorted(avl))
        (x,) = synth.render(rng, avl[kname], [synth.Part("drums", program=0, hits=score.drums, drum_channel=0)],
                            length, workdir)
        parts["drums"].append(("drums", x[:frames]))
        meta["sources"]["drums"] = {"kind": "avldrums", "kit": kname}
    elif drum_kind == "hydrogen":
        names = [n for n in sources.hydrogen_kits(split, version) if kits.Kit.load(os.path.join(sources.HYDROGEN, n)).usable()]
        kname = rng.choice(names)
        kit = kits.Kit.load(os.path.join(sources.HYDROGEN, kname))
        if version >= SYNTH_KITS_FROM and rng.random() < SYNTH_KITS:
            kit = drumsynth.SynthKit(rng.getrandbits(32))
            kname = kit.name
        perc = None
        pk = sources.percussion_kits(split)
        if pk and rng.random() < 0.4:
            perc = kits.Kit.load(os.path.join(sources.HYDROGEN, rng.choice(pk)))
        tune = (round(rng.uniform(-2, 2), 2) if rng.random() < 0.7 else 0.0) if version >= 2 else 0.0
        pieces, vary = (), 0.0
        if version >= VARIED_KITS_FROM:
            if rng.random() < ASSEMBLED_KITS:
                pieces = [kits.Kit.load(os.path.join(sources.HYDROGEN, n)) for n in names if n != kname]
            vary = PIECE_TUNING if rng.random() < VARIED_PIECES else 0.0
        x, chosen = kits.render(rng, kit, score.drums, frames, perc, tune, pieces, vary)
        parts["drums"].append(("drums", x))
        kind = "synth" if isinstance(kit, drumsynth.SynthKit) else "hydrogen"
        meta["sources"]["drums"] = {"kind": kind, "kit": kname, "tune": tune, "percussion": perc.name if perc else None}
        if version >= VARIED_KITS_FROM:
            meta["sources"]["drums"].update(assembled=bool(pieces), piece_tuning=vary, pieces=chosen)

    if strum_role:
        parts["other"].append(("other:strums", strum_part(rng, score, strums, frames)))

    if lead in ("words", "festival") or vocal_meta.get("backing") == "words":
        pool_key = rng.choice(sorted(words))
        vocal_meta["words"] = "/".join(pool_key)
    if lead == "words":
        y, sung = voice.sing_words(rng, score.vocal, words[pool_key], frames, workdir, expressive=version >= 5)
        parts["vocals"].append(("vocals:lead", dsp.stereo(y)))
    elif lead == "festival":
        voices = sources.festival_voices(split, version)
        fv = rng.choice(voices) if version >= sources.MORE_SOURCES_FROM else voices[0]
        y = voice.sing_festival(rng, score.vocal, score.bpm, fv, frames, workdir)
        parts["vocals"].append(("vocals:lead", dsp.stereo(y)))
        vocal_meta["festival_voice"] = fv
    if vocal_meta.get("backing") == "words":
        y, _ = voice.sing_words(rng, back_notes, words[pool_key], frames, workdir, expressive=version >= 5)
        parts["vocals"].append(("vocals:backing", dsp.stereo(y)))
    meta["sources"]["vocals"] = vocal_meta
    meta["sources"]["bass"] = {"program": bass_prog}
    meta["sources"]["other"] = other_meta

    # Per part: drive on guitars, EQ, level and pan; per stem: EQ and reverb.
    fx = {}
    stems = {}
    for stem in STEMS:
        acc = np.zeros((frames, 2))
        stem_fx = []
        for name, x in parts[stem]:
            if not np.any(x):
                continue
            pfx = {"part": name}
            role = name.split(":")[-1]
            guitarish = role in ("guitar", "strums") or (role == "lead" and rng.random() < 0.3)
            if stem == "other" and ((role == "solo" and rng.random() < 0.9) or
                                    (guitarish and rng.random() < 0.65)):
                if version >= 4 and rng.random() < 0.75:
                    x, pfx["amp"] = dsp.amp(rng, x, workdir)
                else:
                    x, pfx["drive_db"] = dsp.overdrive(rng, x)
            if stem == "vocals" and version >= VARIED_VOICES_FROM and rng.random() < VARIED_VOICES:
                pfx["formants"] = round(rng.uniform(-FORMANT_SHIFT, FORMANT_SHIFT), 2)
                x = voice.shift_formants(x, pfx["formants"], workdir)
            x, pfx["eq"] = dsp.random_eq(rng, x, 0.7)
            # Backing voices sit under the lead, but close under a festival lead, so the
            # full-band recorded voice is well heard beside the 16 kHz singing.
            back_db = -3 if lead == "festival" and version >= 2 else -7
            rel = {"vocals:lead": 0, "vocals:backing": back_db}.get(name, rng.uniform(-6, 2))
            x = level(x, -20 + rel)
            p = 0.0 if name in ("bass", "drums", "vocals:lead") else rng.uniform(-0.8, 0.8)
            if name == "vocals:lead" or name == "bass":
                p = rng.uniform(-0.15, 0.15)
            x = dsp.pan(x, p)
            pfx["pan"] = round(p, 2)
            acc += x
            stem_fx.append(pfx)
        if np.any(acc):
            wet = {"vocals": rng.uniform(0.05, 0.35), "drums": rng.uniform(0.0, 0.2),
                   "bass": rng.uniform(0.0, 0.08), "other": rng.uniform(0.05, 0.35)}[stem]
            rt60 = rng.uniform(0.3, 2.5)
            if rng.random() < 0.85:
                acc = dsp.reverb(rng, acc, wet, rt60)
            else:
                wet = 0.0
            gain_db = rng.uniform(-7, 3) + {"vocals": 1, "drums": 0, "bass": -2, "other": -1}[stem]
            acc = level(acc, -18 + gain_db)
            stem_fx.append({"reverb_wet": round(wet, 3), "rt60": round(rt60, 2), "level_db": round(gain_db, 2)})
        stems[stem] = acc
        fx[stem] = stem_fx
    meta["fx"] = fx

    # Half the songs go through a mix-bus compressor: its gain curve, computed on the sum,
    # multiplies every stem alike.
    total = sum(stems.values())
    meta["bus"] = None
    if version >= 2 and rng.random() < 0.5:
        g_bus, meta["bus"] = dsp.bus_gain(rng, total)
        stems = {s: x * g_bus[:, None] for s, x in stems.items()}
        total = sum(stems.values())
    # One gain for every stem, so that the integer sum never clips.
    peak = max(np.abs(total).max(), max(np.abs(s).max() for s in stems.values()), 1e-9)
    target = db(-rng.uniform(0.5, 6.0)) * 32767 - 8
    g = target / peak
    ints = {s: np.clip(np.round(x * g), -32767, 32767).astype(np.int32) for s, x in stems.items()}
    mix = sum(ints.values())
    over = np.abs(mix).max()
    if over > 32767:  # rounding can add a few steps: scale down once more, exactly
        raise RuntimeError(f"mixture peak {over} after rounding")
    meta["gain"] = g
    meta["duration_s"] = frames / dsp.RATE
    meta["frames"] = frames
    meta["rms_db"] = {s: round(20 * np.log10(np.sqrt(np.mean(v.astype(np.float64) ** 2)) / 32768 + 1e-12), 2)
                      for s, v in ints.items()}
    return sid, ints, mix, meta


def stem_format(split):
    """Training songs keep their stems as FLAC, a fifth of the WAV's size (the trainer reads
    either); the splits the benchmark separates keep WAV files and the mixture, the stems'
    exact sum."""
    return "flac" if split == "train" else "wav"


def song_files(split):
    """The files of a complete song of the split."""
    ext = stem_format(split)
    return [f"{s}.{ext}" for s in STEMS] + ([] if split == "train" else ["mixture.wav"]) + ["meta.json"]


def write_song(dirpath, ints, mix, meta):
    os.makedirs(dirpath)
    ext = stem_format(meta["split"])
    for s in STEMS:
        sf.write(os.path.join(dirpath, f"{s}.{ext}"), ints[s].astype(np.int16), dsp.RATE, subtype="PCM_16")
    if "mixture.wav" in song_files(meta["split"]):
        sf.write(os.path.join(dirpath, "mixture.wav"), mix.astype(np.int16), dsp.RATE, subtype="PCM_16")
    with open(os.path.join(dirpath, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)


def song_complete(split, path):
    return all(os.path.exists(os.path.join(path, n)) for n in song_files(split))


def _job(args):
    split, index, root = args
    sid = song_id(split, index)
    final = os.path.join(root, split, sid)
    if song_complete(split, final):
        return sid, 0.0, 0.0, None
    t0 = time.time()
    with tempfile.TemporaryDirectory(prefix="stemforge-render-") as work:
        try:
            sid, ints, mix, meta = render_song(split, index, root, work)
        except Exception:
            return sid, 0.0, 0.0, traceback.format_exc()
    tmp = os.path.join(root, split, f".tmp-{sid}-{os.getpid()}")
    shutil.rmtree(tmp, ignore_errors=True)
    meta["render_s"] = round(time.time() - t0, 2)
    write_song(tmp, ints, mix, meta)
    if os.path.exists(final):
        shutil.rmtree(final)
    os.rename(tmp, final)
    return sid, meta["duration_s"], time.time() - t0, None


def render_split(split, start, count, jobs, root, done):
    os.makedirs(os.path.join(root, split), exist_ok=True)
    for version in sorted({renderer_version(split, i) for i in range(start, start + count)}):
        lacking = sources.missing(split, version)
        if lacking:
            sys.exit(f"render.py: renderer {version} needs " + ", ".join(lacking) +
                     ": run scripts/setup --training")
        pools = usable_word_pools(split, version, root, jobs)  # builds the word index once, in parallel
        print(f"{split} (renderer {version}): word pools " +
              ", ".join(f"{'/'.join(k)} {len(v)}" for k, v in sorted(pools.items())), flush=True)
    tasks = [(split, i, root) for i in range(start, start + count)]
    t0 = time.time()
    audio = 0.0
    failed = 0
    with multiprocessing.Pool(jobs, maxtasksperchild=20) as pool:
        for k, (sid, dur, took, err) in enumerate(pool.imap_unordered(_job, tasks)):
            if err:
                failed += 1
                print(f"{sid}: failed\n{err}", file=sys.stderr, flush=True)
                continue
            audio += dur
            el = time.time() - t0
            print(f"{k + 1}/{len(tasks)} {sid} {dur:.1f}s in {took:.1f}s; {audio / 3600:.2f} h rendered "
                  f"in {el / 60:.1f} min ({audio / max(el, 1e-9):.1f}x real time)", flush=True)
    if done and failed == 0:
        songs = [d for d in os.listdir(os.path.join(root, split)) if not d.startswith(".")
                 and song_complete(split, os.path.join(root, split, d))]
        hours = 0.0
        for d in songs:
            with open(os.path.join(root, split, d, "meta.json")) as f:
                hours += json.load(f)["duration_s"] / 3600
        with open(os.path.join(root, split, "DONE"), "w") as f:
            f.write(json.dumps({"songs": len(songs), "hours": round(hours, 3)}) + "\n")
    return failed


def _compress_song(path):
    """Turns a training song's WAV stems into FLAC files, each checked sample for sample
    before its WAV goes: stopped at any point, every stem is whole in one form or both."""
    saved = 0
    for s in STEMS:
        wav, flac = os.path.join(path, s + ".wav"), os.path.join(path, s + ".flac")
        if not os.path.exists(wav):
            continue
        x, sr = sf.read(wav, dtype="int16", always_2d=True)
        if not os.path.exists(flac):
            tmp = os.path.join(path, f".{s}.flac.tmp")
            sf.write(tmp, x, sr, subtype="PCM_16", format="FLAC")
            y, _ = sf.read(tmp, dtype="int16", always_2d=True)
            if not np.array_equal(x, y):
                os.remove(tmp)
                raise RuntimeError(f"{tmp}: decodes to other samples")
            os.replace(tmp, flac)
        saved += os.path.getsize(wav) - os.path.getsize(flac)
        os.remove(wav)
    return path, saved


def compress_train(root, jobs):
    """Rewrites every training song kept with WAV stems (rendered before FLAC) as FLAC."""
    train = os.path.join(root, "train")
    songs = sorted(os.path.join(train, d) for d in os.listdir(train) if not d.startswith(".")
                   and os.path.exists(os.path.join(train, d, STEMS[0] + ".wav")))
    saved = 0.0
    with multiprocessing.Pool(jobs) as pool:
        for k, (path, b) in enumerate(pool.imap_unordered(_compress_song, songs)):
            saved += b
            if (k + 1) % 100 == 0 or k + 1 == len(songs):
                print(f"{k + 1}/{len(songs)} songs in FLAC, {saved / 1e9:.1f} GB freed", flush=True)


def render_real(root):
    """The Frets on Fire songs: guitar.wav (the isolated lead guitar), band.wav (the rest of
    the band) and mixture.wav (their sum, scaled so it never clips), 16-bit 44.1 kHz."""
    out_root = os.path.join(root, "real")
    os.makedirs(out_root, exist_ok=True)
    for name in sorted(os.listdir(sources.SECTOID)):
        d = os.path.join(sources.SECTOID, name)
        if not os.path.exists(os.path.join(d, "guitar.ogg")):
            continue
        dst = os.path.join(out_root, name.replace(" ", "_"))
        if song_complete_real(dst):
            continue
        g = dsp.stereo(dsp.read(os.path.join(d, "guitar.ogg")))
        b = dsp.stereo(dsp.read(os.path.join(d, "song.ogg")))
        n = min(len(g), len(b))
        g, b = g[:n], b[:n]
        peak = max(np.abs(g + b).max(), np.abs(g).max(), np.abs(b).max())
        scale = min(1.0, 0.98 / peak) * 32767
        gi = np.round(g * scale).astype(np.int32)
        bi = np.round(b * scale).astype(np.int32)
        tmp = dst + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        sf.write(os.path.join(tmp, "guitar.wav"), gi.astype(np.int16), dsp.RATE, subtype="PCM_16")
        sf.write(os.path.join(tmp, "band.wav"), bi.astype(np.int16), dsp.RATE, subtype="PCM_16")
        sf.write(os.path.join(tmp, "mixture.wav"), np.clip(gi + bi, -32768, 32767).astype(np.int16),
                 dsp.RATE, subtype="PCM_16")
        with open(os.path.join(tmp, "meta.json"), "w") as f:
            json.dump({"song": name, "source": "fretsonfire-songs-sectoid", "frames": int(n),
                       "duration_s": n / dsp.RATE, "scale": scale / 32767}, f, indent=1)
        shutil.rmtree(dst, ignore_errors=True)
        os.rename(tmp, dst)
        print(f"real/{os.path.basename(dst)}: {n / dsp.RATE:.1f}s", flush=True)


def song_complete_real(path):
    return all(os.path.exists(os.path.join(path, n)) for n in ["guitar.wav", "band.wav", "mixture.wav", "meta.json"])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--split", choices=sorted(SPLIT_SEED))
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--root", default=data_root())
    ap.add_argument("--done", action="store_true", help="write <split>/DONE when the range is complete")
    ap.add_argument("--real", action="store_true", help="decode the real guitar tracks into <root>/real")
    ap.add_argument("--compress", action="store_true", help="rewrite WAV training songs as FLAC")
    a = ap.parse_args(argv)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(var, "1")
    if a.compress:
        compress_train(a.root, a.jobs)
    if a.real:
        render_real(a.root)
    if a.split:
        return 1 if render_split(a.split, a.start, a.count, a.jobs, a.root, a.done) else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
