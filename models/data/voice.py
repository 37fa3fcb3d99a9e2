"""Sung lines from real recorded voice.

Two ways:
- spoken words (ktuberling, qabcs) fitted note by note to a melody: each word is trimmed,
  its fundamental measured, and rubberband shifts it to the note's pitch (formants kept)
  and stretches it to the note's length;
- festival's singing mode, which sings syllables on given notes with a diphone voice
  (16 kHz only, so the renderer never uses it alone).
"""
import os
import subprocess

import numpy as np
import soundfile as sf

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


def _rubberband(x, semitones, duration, workdir):
    src = os.path.join(workdir, "w_in.wav")
    dst = os.path.join(workdir, "w_out.wav")
    sf.write(src, x.astype(np.float32), dsp.RATE, subtype="FLOAT")
    cmd = ["rubberband", "-q", "-3", "-F", "-p", f"{semitones:.3f}", "-D", f"{duration:.4f}", src, dst]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    y, _ = sf.read(dst, dtype="float64")
    return y if y.ndim == 1 else y.mean(axis=1)


def sing_words(rng, notes, files, frames, workdir, max_tries=6):
    """Places one word per note; returns a mono signal of `frames` frames and the count of
    notes sung."""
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
            y = _rubberband(x, shift, target, workdir)
        except (subprocess.CalledProcessError, RuntimeError):
            y = dsp.resample_pitch(x, shift)
        y = y[:int(n.dur * dsp.RATE) + int(0.05 * dsp.RATE)]
        y = dsp.fade(y, 0.004, min(0.06, 0.3 * len(y) / dsp.RATE)) * (n.vel / 110.0)
        dsp.mix_in(out, y, int(n.start * dsp.RATE))
        sung += 1
    return out, sung


SYLLABLES = ["la", "na", "oh", "love", "you", "day", "night", "high", "go", "home", "me", "see",
             "way", "time", "light", "fly", "so", "my", "heart", "free", "why", "stay", "dream",
             "rain", "sky", "fire", "ah", "yeah", "mine", "run", "sun", "blue", "true"]
NOTE_NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]


def _note_name(pitch):
    return f"{NOTE_NAMES[pitch % 12]}{pitch // 12 - 1}"


def sing_festival(rng, notes, bpm, voice, frames, workdir):
    """Sings the notes with festival, one phrase (notes with gaps under 2 s) per call, each
    phrase placed at its first note. Returns a mono signal of `frames` frames."""
    out = np.zeros(frames)
    beat = 60.0 / bpm
    phrases, cur = [], []
    for n in notes:
        if cur and n.start - (cur[-1].start + cur[-1].dur) > 2.0:
            phrases.append(cur)
            cur = []
        cur.append(n)
    if cur:
        phrases.append(cur)
    # The diphone voices sing an octave band around C3..C5; keep the melody there.
    for ph in phrases:
        lines = ['<?xml version="1.0"?>',
                 '<!DOCTYPE SINGING PUBLIC "-//SINGING//DTD SINGING mark up//EN" "Singing.v0_1.dtd" []>',
                 f'<SINGING BPM="{bpm:.2f}">']
        for i, n in enumerate(ph):
            if i:
                gap = n.start - (ph[i - 1].start + ph[i - 1].dur)
                if gap > 0.02:
                    lines.append(f'<REST BEATS="{gap / beat:.3f}"></REST>')
            pitch = n.pitch - 12 if voice.startswith("ked") or voice.startswith("kal") else n.pitch
            lines.append(f'<DURATION BEATS="{n.dur / beat:.3f}"><PITCH NOTE="{_note_name(pitch)}">'
                         f'{rng.choice(SYLLABLES)}</PITCH></DURATION>')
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
