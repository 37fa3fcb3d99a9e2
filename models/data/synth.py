"""Plays note lists on a General MIDI soundfont through the fluidsynth command-line program.

All parts of a song go into one MIDI file, one after the other with a gap between them, so
the soundfont is loaded once per song; the rendered file is then cut back into one signal
per part. fluidsynth's own reverb and chorus are off: the renderer adds its own per stem.
"""
import math
import os
import subprocess

import mido
import numpy as np
import soundfile as sf

from . import dsp

GAP = 3.0  # seconds of silence after each part, for release tails
TICKS = 960
TEMPO_US = 500000  # 120 BPM: one tick is 1/1920 s

GM_DRUMS = {"kick": [36, 35], "snare": [38, 40], "hat": [42], "hat_open": [46], "hat_pedal": [44],
            "tom_hi": [50, 48], "tom_mid": [47, 45], "tom_low": [43, 41], "crash": [49, 57],
            "ride": [51, 59], "clap": [39], "rim": [37], "perc": [54, 56, 75, 70, 60, 61, 69]}


def _ticks(seconds):
    return int(round(seconds * 1e6 / TEMPO_US * TICKS))


class Part:
    """One part: notes (compose.Note) on a program, or drum hits on the percussion channel."""

    def __init__(self, name, notes=(), program=0, bank=0, hits=None, vibrato=0.0, drum_channel=9,
                 bends=0.0):
        self.name, self.notes, self.program, self.bank = name, list(notes), program, bank
        self.hits, self.vibrato, self.drum_channel = hits, vibrato, drum_channel
        self.bends = bends  # share of the longer notes bent up into pitch from below


def _part_events(rng, part, offset, length):
    """(time, message) pairs of one part placed at `offset` seconds."""
    ev = []
    drum = part.hits is not None
    ch = part.drum_channel if drum else 0
    ev.append((offset, mido.Message("control_change", channel=ch, control=121, value=0)))
    if ch != 9:
        ev.append((offset, mido.Message("control_change", channel=ch, control=0, value=part.bank)))
    ev.append((offset, mido.Message("program_change", channel=ch, program=part.program)))
    ev.append((offset, mido.Message("control_change", channel=ch, control=7, value=110)))
    ev.append((offset, mido.Message("control_change", channel=ch, control=10, value=64)))
    ev.append((offset, mido.Message("pitchwheel", channel=ch, pitch=0)))
    if drum:
        for h in part.hits:
            choices = GM_DRUMS.get(h.role, [38])
            note = choices[0] if rng.random() < 0.8 else rng.choice(choices)
            vel = max(1, min(127, int(round(20 + 107 * h.vel))))
            t = offset + h.time
            ev.append((t, mido.Message("note_on", channel=ch, note=note, velocity=vel)))
            ev.append((t + 0.25, mido.Message("note_off", channel=ch, note=note, velocity=0)))
    else:
        for n in part.notes:
            if n.start >= length:
                continue
            t = offset + n.start
            if part.bends > 0 and n.dur > 0.25 and rng.random() < part.bends:
                # A string bend: the note sounds a whole tone low and the bend (range two
                # semitones) brings it up to pitch in 60-150 ms, then it is let back at its end.
                rise = rng.uniform(0.06, 0.15)
                pitch = int(n.pitch) - 2
                ev.append((t, mido.Message("pitchwheel", channel=ch, pitch=0)))
                ev.append((t, mido.Message("note_on", channel=ch, note=pitch, velocity=int(n.vel))))
                for k in range(1, 7):
                    ev.append((t + rise * k / 6, mido.Message("pitchwheel", channel=ch, pitch=min(8191, int(8192 * k / 6)))))
                ev.append((t + max(0.02, n.dur), mido.Message("note_off", channel=ch, note=pitch, velocity=0)))
                ev.append((t + max(0.02, n.dur) + 0.01, mido.Message("pitchwheel", channel=ch, pitch=0)))
                continue
            ev.append((t, mido.Message("note_on", channel=ch, note=int(n.pitch), velocity=int(n.vel))))
            ev.append((t + max(0.02, n.dur), mido.Message("note_off", channel=ch, note=int(n.pitch), velocity=0)))
            if part.vibrato > 0 and n.dur > 0.3:
                # Vibrato as pitch bend (range 2 semitones), starting after the attack.
                rate = rng.uniform(4.5, 6.5)
                k = 0
                tt = 0.15
                while tt < n.dur:
                    depth = part.vibrato * min(1.0, (tt - 0.15) / 0.3)
                    bend = int(8191 * depth / 2 * math.sin(2 * math.pi * rate * tt))
                    ev.append((t + tt, mido.Message("pitchwheel", channel=ch, pitch=max(-8192, min(8191, bend)))))
                    tt += 0.03
                    k += 1
                ev.append((t + n.dur, mido.Message("pitchwheel", channel=ch, pitch=0)))
    ev.append((offset + length + 0.5, mido.Message("control_change", channel=ch, control=123, value=0)))
    ev.append((offset + length + 0.5, mido.Message("control_change", channel=ch, control=120, value=0)))
    return ev


def render(rng, soundfont, parts, length, workdir, gain=0.5):
    """Renders every part (of song length `length` seconds) on one soundfont; returns one
    (frames, 2) float array per part, each `length + GAP` seconds long."""
    seg = length + GAP
    events = []
    for i, part in enumerate(parts):
        events += _part_events(rng, part, i * seg, length)
    events.sort(key=lambda e: (e[0], 0 if e[1].type == "note_off" else 1))
    mid = mido.MidiFile(ticks_per_beat=TICKS)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=TEMPO_US, time=0))
    last = 0
    for t, msg in events:
        tk = _ticks(t)
        msg.time = max(0, tk - last)
        last = max(last, tk)
        track.append(msg)
    track.append(mido.MetaMessage("end_of_track", time=_ticks(len(parts) * seg) - last + 10))
    midi_path = os.path.join(workdir, "parts.mid")
    wav_path = os.path.join(workdir, "parts.wav")
    mid.save(midi_path)
    cmd = ["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-g", str(gain), "-r", str(dsp.RATE),
           "-O", "float", "-T", "wav", "-F", wav_path, soundfont, midi_path]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    audio, sr = sf.read(wav_path, dtype="float64", always_2d=True)
    os.remove(wav_path)
    os.remove(midi_path)
    assert sr == dsp.RATE
    n = int(round(seg * dsp.RATE))
    out = []
    for i in range(len(parts)):
        x = audio[i * n:(i + 1) * n]
        if len(x) < n:
            x = np.concatenate([x, np.zeros((n - len(x), 2))])
        out.append(x)
    return out
