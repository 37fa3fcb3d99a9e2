"""Sung lines from real recorded voice.

Two ways:
- spoken words (ktuberling, qabcs) fitted note by note to a melody: each word is trimmed,
  its fundamental measured, and rubberband shifts it to the note's pitch (formants kept)
  and stretches it to the note's length; `expressive` singing (renderer 5) takes out the
  word's spoken intonation (its pitch glides), stretches only its loud middle, the vowel,
  keeping the consonants' own speed, and bends the pitch as singers do: a scoop up into
  half of the notes, vibrato that sets in after the attack of the longer ones, a drift;
- festival's singing mode, which sings syllables on given notes with a diphone voice
  (16 kHz only, so the renderer never uses it alone).
"""
import os
import subprocess

import numpy as np
import soundfile as sf
from scipy import signal

from . import dsp

_words = {}
MIN_BANDWIDTH = 14000.0  # Hz: words recorded narrower than this are not used


def bandwidth(x):
    """Highest frequency whose averaged level is within 60 dB of the loudest bin."""
    n = 2048
    if len(x) < n:
        return 0.0
    win = np.hanning(n)
    spec = np.zeros(n // 2 + 1)
    for s in range(0, len(x) - n, n // 2):
        spec += np.abs(np.fft.rfft(x[s:s + n] * win)) ** 2
    freqs = np.fft.rfftfreq(n, 1 / dsp.RATE)
    above = freqs[spec > spec.max() * 1e-6]
    return float(above.max()) if len(above) else 0.0


def _index_entry(path):
    x, f0 = load_word(path)
    if x is None:
        return path, {"bandwidth": 0.0, "f0": None, "seconds": 0.0}
    return path, {"bandwidth": bandwidth(x), "f0": f0, "seconds": len(x) / dsp.RATE}


def word_index(paths, cache_path, jobs=1):
    """{path: {bandwidth, f0, seconds}} for every word file, cached in a JSON file."""
    import json
    import multiprocessing
    index = {}
    if os.path.exists(cache_path):
        with open(cache_path) as f:
            index = json.load(f)
    missing = [p for p in paths if p not in index]
    if missing:
        with multiprocessing.Pool(jobs) as pool:
            for p, e in pool.imap_unordered(_index_entry, missing, chunksize=8):
                index[p] = e
        tmp = cache_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(index, f)
        os.replace(tmp, cache_path)
    return index


def usable_words(files, index):
    return [f for f in files if index.get(f, {}).get("bandwidth", 0) >= MIN_BANDWIDTH
            and index[f].get("f0") is not None and 0.2 <= index[f]["seconds"] <= 3.0]


def load_word(path):
    """A trimmed mono word, its median fundamental (MIDI) or None."""
    if path not in _words:
        x = dsp.read(path).mean(axis=1)
        env = np.abs(x)
        thr = 0.03 * (env.max() + 1e-9)
        idx = np.nonzero(env > thr)[0]
        if len(idx) == 0:
            _words[path] = (None, None)
        else:
            x = x[max(0, idx[0] - 200):idx[-1] + 2000]
            x = dsp.highpass(x, 70, 2)
            x = x / (np.abs(x).max() + 1e-9)
            _words[path] = (x, dsp.f0_midi(x))
    return _words[path]


def vowel_span(x, floor_db=-12.0, hop=512):
    """First and last frame of the stretch of a word that is within `floor_db` of its
    loudest 512-frame block: its vowel, the part a singer holds."""
    n = len(x) // hop
    if n < 3:
        return 0, len(x)
    rms = np.sqrt(np.mean(x[:n * hop].reshape(n, hop) ** 2, axis=1))
    loud = np.nonzero(rms >= rms.max() * 10 ** (floor_db / 20))[0]
    return int(loud[0] * hop), int(min(len(x), (loud[-1] + 1) * hop))


# Frames by which rubberband's real-time mode (which a pitch map needs) applies a pitch map
# early; measured with rubberband 3.1.2 (its blocks make it 3,930-4,060).
PITCHMAP_LEAD = 4000


def _rubberband(x, semitones, workdir, duration=None, timemap=None, pitchmap=None, mono=True):
    """x through rubberband (R3 engine, formants kept), shifted by `semitones`, stretched to
    `duration` seconds, along a time map (input frame, output frame) or a pitch map (input
    frame, semitones more; its first value holds from the start) if given. Mono, or with
    x's channels when not `mono`."""
    src = os.path.join(workdir, "w_in.wav")
    dst = os.path.join(workdir, "w_out.wav")
    sf.write(src, x.astype(np.float32), dsp.RATE, subtype="FLOAT")
    cmd = ["rubberband", "-q", "-3", "-F", "-p", f"{semitones:.3f}"]
    if duration is not None:
        cmd += ["-D", f"{duration:.4f}"]
    if pitchmap:  # placed PITCHMAP_LEAD later, so each change sounds at its own frame
        pitchmap = [(a + PITCHMAP_LEAD if i else 0, b) for i, (a, b) in enumerate(pitchmap)]
    for flag, points in (("--timemap", timemap), ("--pitchmap", pitchmap)):
        if points:
            path = os.path.join(workdir, f"w_{flag[2:]}.txt")
            with open(path, "w") as f:
                f.write("".join(f"{a} {b}\n" for a, b in points))
            cmd += [flag, path]
    subprocess.run(cmd + [src, dst], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    y, _ = sf.read(dst, dtype="float64")
    return y if y.ndim == 1 or not mono else y.mean(axis=1)


def shift_formants(x, semitones, workdir):
    """x [frames, channels] with its formants moved by `semitones`, its pitch and length
    kept: read at the rate 2^(semitones/12), which moves both, then rubberband takes the
    pitch back with the formants kept, and the length with it. Rubberband keeps formants
    only roughly: a 220 Hz vowel's move by about 0.95 of `semitones`, a 110 Hz one's
    between 0.4 and 1.3 of it."""
    if abs(semitones) < 1e-3:
        return x
    y = _rubberband(dsp.resample_pitch(x, semitones), -semitones, workdir, duration=len(x) / dsp.RATE, mono=False)
    y = y.reshape(len(y), -1)[:len(x)]
    return np.pad(y, ((0, len(x) - len(y)), (0, 0))).reshape(x.shape)


def vowel_map(x, duration):
    """The time map that stretches x to `duration` seconds in its vowel alone (vowel_span),
    onset and coda at their own speed; None when that would shorten the vowel."""
    a, b = vowel_span(x)
    held = int(duration * dsp.RATE) - (len(x) - (b - a))
    return [(a, a), (b, a + held)] if held > b - a else None


def level_map(x, f0):
    """The pitch map that takes a spoken word's intonation out: each voiced 20 ms brought to
    `f0` (its deviation folded within half an octave, against the detector's octave errors,
    and median-smoothed over 100 ms); None with fewer than five voiced frames."""
    track = dsp.f0_track(x)
    if len(track) < 5:
        return None
    dev = signal.medfilt((np.array([p for _, p in track]) - f0 + 6) % 12 - 6, 5)
    return [(c, round(-float(d), 3)) for (c, _), d in zip(track, dev)]


def pitch_curve(rng, frames):
    """A sung note's deviation from its pitch, in semitones per frame: from below in half
    of the notes (0.3-1.5 semitones, gone after 40-150 ms), vibrato of 4.5-6.5 Hz and
    0.1-0.5 semitones that fades in from 0.15-0.35 s on notes over 0.35 s, and a drift of
    a few cents."""
    t = np.arange(frames) / dsp.RATE
    curve = np.zeros(frames)
    if rng.random() < 0.5:
        depth, length = rng.uniform(0.3, 1.5), rng.uniform(0.04, 0.15)
        curve -= depth * np.clip(1 - t / length, 0, 1) ** 2
    if frames > 0.35 * dsp.RATE:
        rate, depth, onset = rng.uniform(4.5, 6.5), rng.uniform(0.1, 0.5), rng.uniform(0.15, 0.35)
        ramp = np.clip((t - onset) / 0.3, 0, 1)
        curve += depth * ramp * np.sin(2 * np.pi * rate * t + rng.uniform(0, 2 * np.pi))
    drift, phase = rng.uniform(0.02, 0.08), rng.uniform(0, 2 * np.pi)
    return curve + drift * np.sin(2 * np.pi * rng.uniform(0.3, 1.2) * t + phase)


def bend(x, semitones):
    """Reads x at the rate 2^(semitones/12), frame by frame (a varying tape speed): the
    pitch follows the curve. As long as the curve, or shorter when x runs out first."""
    pos = np.concatenate(([0.0], np.cumsum(2.0 ** (semitones[:-1] / 12))))
    pos = pos[pos <= len(x) - 1]
    return np.interp(pos, np.arange(len(x)), x)


def sing_words(rng, notes, files, frames, workdir, max_tries=6, expressive=False):
    """Places one word per note; returns a mono signal of `frames` frames and the count of
    notes sung. `expressive` holds the vowel and bends the pitch (pitch_curve)."""
    out = np.zeros(frames)
    sung = 0
    # A singer keeps to a handful of words, as a chorus repeats its lyrics.
    lyric = [f for f in rng.sample(files, k=min(len(files), rng.randint(6, 20)))]
    for n in notes:
        x = f0 = None
        for _ in range(max_tries):
            x, f0 = load_word(rng.choice(lyric))
            if x is not None and f0 is not None:
                break
        if x is None or f0 is None:
            continue
        shift = n.pitch - f0
        # Keep the voice near its own register: fold the shift into about +-7 semitones.
        while shift > 7:
            shift -= 12
        while shift < -7:
            shift += 12
        word_len = len(x) / dsp.RATE
        target = min(max(n.dur, 0.5 * word_len), 2.5 * word_len)
        try:
            if expressive:  # two passes: rubberband takes a pitch map only in its real-time mode
                y = _rubberband(x, shift, workdir, pitchmap=level_map(x, f0))
                y = _rubberband(y, 0.0, workdir, duration=target, timemap=vowel_map(y, target))
            else:
                y = _rubberband(x, shift, workdir, duration=target)
        except (subprocess.CalledProcessError, RuntimeError):
            y = dsp.resample_pitch(x, shift)
        y = y[:int(n.dur * dsp.RATE) + int(0.05 * dsp.RATE)]
        if expressive:
            y = bend(y, pitch_curve(rng, len(y)))
        y = dsp.fade(y, 0.004, min(0.06, 0.3 * len(y) / dsp.RATE)) * (n.vel / 110.0)
        dsp.mix_in(out, y, int(n.start * dsp.RATE))
        sung += 1
    return out, sung


SYLLABLES = ["la", "na", "oh", "love", "you", "day", "night", "high", "go", "home", "me", "see",
             "way", "time", "light", "fly", "so", "my", "heart", "free", "why", "stay", "dream",
             "rain", "sky", "fire", "ah", "yeah", "mine", "run", "sun", "blue", "true"]
# The Italian, Czech and Finnish voices sing open syllables: festival breaks off a phrase in
# which such a voice meets an English spelling or a word of two syllables on one note.
OPEN_SYLLABLES = ["la", "na", "mi", "no", "te", "ka", "so", "ri", "lu", "ma", "sei", "tu", "ti", "oh",
                  "ah", "da", "do", "re", "fa", "si", "be", "ne", "li", "mo", "pa", "to", "ve", "lo",
                  "me", "se", "ko", "nu", "ja", "sa", "on", "al", "ni", "ta", "mu", "ra", "le"]
ENGLISH_VOICES = {"kal_diphone", "ked_diphone"}
NOTE_NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]


def _note_name(pitch):
    return f"{NOTE_NAMES[pitch % 12]}{pitch // 12 - 1}"


# festival sings a written note an octave below its pitch. The men's voices are written an
# octave lower still. The high voices (women's, a child's) sing up to about 500 Hz and no
# higher: they are written an octave up, so they sing at pitch, unless the melody would
# then pass that top; then they sing it an octave down.
HIGH_VOICES = {"lp_diphone", "czech_dita", "czech_krb", "suo_fi_lj_diphone"}
HIGH_VOICE_TOP = 83  # B5 written, sung at 494 Hz


def festival_shift(voice, notes):
    """Semitones between a melody's notes and what festival is given to sing them."""
    if voice not in HIGH_VOICES:
        return -12
    return 12 if max((n.pitch for n in notes), default=0) + 12 <= HIGH_VOICE_TOP else 0


def sing_festival(rng, notes, bpm, voice, frames, workdir):
    """Sings the notes with festival, one phrase (notes with gaps under 2 s) per call, each
    phrase placed at its first note. Returns a mono signal of `frames` frames."""
    out = np.zeros(frames)
    shift = festival_shift(voice, notes)
    syllables = SYLLABLES if voice in ENGLISH_VOICES else OPEN_SYLLABLES
    beat = 60.0 / bpm
    phrases, cur = [], []
    for n in notes:
        if cur and n.start - (cur[-1].start + cur[-1].dur) > 2.0:
            phrases.append(cur)
            cur = []
        cur.append(n)
    if cur:
        phrases.append(cur)
    for ph in phrases:
        lines = ['<?xml version="1.0"?>',
                 '<!DOCTYPE SINGING PUBLIC "-//SINGING//DTD SINGING mark up//EN" "Singing.v0_1.dtd" []>',
                 f'<SINGING BPM="{bpm:.2f}">']
        for i, n in enumerate(ph):
            if i:
                gap = n.start - (ph[i - 1].start + ph[i - 1].dur)
                if gap > 0.02:
                    lines.append(f'<REST BEATS="{gap / beat:.3f}"></REST>')
            lines.append(f'<DURATION BEATS="{n.dur / beat:.3f}"><PITCH NOTE="{_note_name(n.pitch + shift)}">'
                         f'{rng.choice(syllables)}</PITCH></DURATION>')
        lines.append("</SINGING>")
        xml = os.path.join(workdir, "phrase.xml")
        wav = os.path.join(workdir, "phrase.wav")
        with open(xml, "w") as f:
            f.write("\n".join(lines) + "\n")
        cmd = ["text2wave", "-mode", "singing", xml, "-o", wav, "-eval", f"(voice_{voice})"]
        try:
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
            y = dsp.read(wav).mean(axis=1)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, RuntimeError):
            continue
        y = y / (np.abs(y).max() + 1e-9)
        dsp.mix_in(out, dsp.fade(y, 0.01, 0.05), int(ph[0].start * dsp.RATE))
    return out
