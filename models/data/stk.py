"""Plays note lists on the Synthesis ToolKit's instruments through its stk-demo program.

STK models instruments physically (a plucked or bowed string, a reed, a bore) or by FM
synthesis, and its Drummer plays STK's own small set of drum recordings: sound of no
soundfont's family. stk-demo reads a SKINI score from a file (read from stdin it would
follow the clock) and writes a mono WAV file; every part is one run.
"""
import os
import subprocess

import numpy as np

from . import dsp, synth

# Instruments that play each part's role, chosen by listening-free checks: each plays a
# note at its pitch (within about 30 cents, see the tests) over the role's range, or (the
# bells, bars and drums) sounds at all. Brass, BlowHole, Resonate, Whistle and BandedWG are
# left out: silent without tuned controls, or off pitch.
INSTRUMENTS = {
    "bass": ["Plucked", "StifKarp", "Moog", "Simple"],
    "keys": ["Rhodey", "Wurley", "BeeThree", "TubeBell"],
    "pad": ["Bowed", "BeeThree", "Simple", "Wurley"],
    "guitar": ["Mandolin", "StifKarp", "Plucked", "Sitar"],
    "arp": ["ModalBar", "TubeBell", "Mandolin", "Rhodey", "StifKarp"],
    "lead": ["Clarinet", "Saxofony", "Flute", "Bowed", "HevyMetl", "PercFlut", "Sitar"],
    "solo": ["HevyMetl", "Saxofony", "Sitar", "StifKarp"],
    "voice": ["VoicForm", "FMVoices"],
    "drums": ["Drummer"],
}
PITCHED = sorted({i for role, names in INSTRUMENTS.items() if role != "drums" for i in names}
                 - {"TubeBell", "ModalBar", "PercFlut"})
# The control that picks a sung vowel: VoicForm's phoneme (its first ten are vowels, the next
# five voiced consonants) and FMVoices' vowel.
VOWEL_CONTROL = {"VoicForm": (4, 15), "FMVoices": (2, 32)}
PEAK = 0.9  # a part louder than this is played again softer: stk-demo writes 16-bit samples
# STK seeds the noise of its plucks, breaths and bows from the clock, so a part would come
# out differently every second; under a stopped clock (faketime) it comes out the same,
# nearly always: about one play in 30 still starts a note a few milliseconds off.
STOPPED_CLOCK = ["faketime", "2000-01-01 00:00:00"]


def instrument(rng, role):
    """An instrument for a part's role (a key of INSTRUMENTS)."""
    return rng.choice(INSTRUMENTS[role])


def score_lines(rng, part, name, length, scale):
    """The SKINI lines of a part (times in seconds from the song's start)."""
    events = []
    if part.hits is not None:
        for h in part.hits:
            if h.time < length:
                note = synth.GM_DRUMS.get(h.role, [38])[0]
                events.append((h.time, f"NoteOn {{}} 1 {note} {scale * (20 + 107 * h.vel):.1f}"))
                events.append((h.time + 0.25, f"NoteOff {{}} 1 {note} 0"))
    else:
        control = VOWEL_CONTROL.get(name)
        for n in part.notes:
            if n.start >= length:
                continue
            if control:
                number, choices = control
                events.append((n.start, f"ControlChange {{}} 1 {number} {rng.randrange(choices) * 128 // 32 + 2}"))
            events.append((n.start, f"NoteOn {{}} 1 {int(n.pitch)} {scale * n.vel:.1f}"))
            events.append((n.start + max(0.02, n.dur), f"NoteOff {{}} 1 {int(n.pitch)} 64"))
    events.sort(key=lambda e: (e[0], not e[1].startswith("NoteOff")))
    # The score's last line keeps stk-demo playing to the end of the part's release tail.
    events.append((length + synth.GAP, "ControlChange {} 1 7 100"))
    lines, now = [], 0.0
    for t, text in events:
        lines.append(text.format(f"{max(0.0, t - now):.6f}"))
        now = max(now, t)
    return lines


def render(rng, part, name, length, workdir):
    """Plays one part (of song length `length` seconds) on the instrument `name`; returns a
    (frames, 2) float array `length + synth.GAP` seconds long, as synth.render does."""
    score = os.path.join(workdir, "part.ski")
    wav = os.path.join(workdir, "part.wav")
    n = int(round((length + synth.GAP) * dsp.RATE))
    scale = 0.8
    state = rng.getstate()
    for _ in range(4):
        rng.setstate(state)  # the same vowels when a part is played again softer
        with open(score, "w") as f:
            f.write("\n".join(score_lines(rng, part, name, length, scale)) + "\n")
        cmd = STOPPED_CLOCK + ["stk-demo", name, "-s", str(dsp.RATE), "-n", "8", "-ow", wav, "-if", score]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        x = dsp.read(wav)[:n]
        if np.abs(x).max() <= PEAK:
            break
        scale *= 0.5
    os.remove(score)
    os.remove(wav)
    if len(x) < n:
        x = np.concatenate([x, np.zeros((n - len(x), x.shape[1]))])
    return dsp.stereo(x)
