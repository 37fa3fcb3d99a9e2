"""Writes the score of one song: key, tempo, sections, chords and the notes of every part.

Everything here is pure Python on a random.Random, so a seed gives the same song on any
machine. Times are in seconds from the start of the song; pitches are MIDI note numbers.
"""
import dataclasses
import random

from stemforge import shared  # importable through the models package (models/__init__.py)

MODES = {
    "major": [0, 2, 4, 5, 7, 9, 11],
    "minor": [0, 2, 3, 5, 7, 8, 10],
    "dorian": [0, 2, 3, 5, 7, 9, 10],
    "mixolydian": [0, 2, 4, 5, 7, 9, 10],
}
KEY_NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]

# Chord progressions as scale degrees (0 = tonic), per mode family.
PROGRESSIONS_MAJOR = [[0, 4, 5, 3], [0, 5, 3, 4], [0, 3, 4, 4], [0, 3, 0, 4], [5, 3, 0, 4],
                      [0, 1, 4, 0], [0, 4, 5, 2, 3, 0, 3, 4], [0, 0, 3, 4], [3, 4, 0, 0]]
PROGRESSIONS_MINOR = [[0, 5, 2, 6], [0, 3, 4, 0], [0, 6, 5, 6], [0, 3, 6, 2], [0, 5, 3, 4],
                      [0, 0, 5, 6], [0, 3, 0, 4], [5, 6, 0, 0]]

DRUM_STYLES = ["rock", "four", "half", "break", "shuffle", "ballad", "disco", "punk"]


@dataclasses.dataclass
class Note:
    start: float
    dur: float
    pitch: int
    vel: int


@dataclasses.dataclass
class Hit:
    time: float
    role: str   # kick snare hat hat_open hat_pedal tom_hi tom_mid tom_low crash ride clap rim perc
    vel: float  # 0..1


@dataclasses.dataclass
class Section:
    name: str
    bar0: int
    bars: int
    active: dict  # stem -> bool


@dataclasses.dataclass
class Score:
    key: int
    mode: str
    bpm: float
    beats_per_bar: int
    bars: int
    sections: list
    chords: list        # per bar: (root pitch class, quality "maj"/"min"/"dim", scale degree)
    bass: list
    chord_parts: list   # list of (role, notes): pad, keys, guitar, arp, lead
    vocal: list         # notes of the sung line; vel 0 never occurs
    drums: list         # hits
    drum_style: str
    length: float       # seconds up to the end of the last bar

    @property
    def beat(self):
        return 60.0 / self.bpm

    @property
    def bar(self):
        return self.beat * self.beats_per_bar


def scale_pitch(key, mode, degree, octave):
    """MIDI pitch of a scale degree (any integer) in an octave (MIDI octave, C4 = 60 at 5)."""
    steps = MODES[mode]
    o, d = divmod(degree, 7)
    return 12 * (octave + o) + key + steps[d]


def chord_of(key, mode, degree):
    steps = MODES[mode]
    root = steps[degree % 7]
    third = (steps[(degree + 2) % 7] - root) % 12
    fifth = (steps[(degree + 4) % 7] - root) % 12
    quality = "maj" if third == 4 else ("dim" if fifth == 6 else "min")
    return (key + root) % 12, quality, degree % 7


def chord_tones(root, quality):
    return [root, root + (4 if quality == "maj" else 3), root + (6 if quality == "dim" else 7)]


def plan_sections(rng, bars_total, absent=()):
    """Intro, verses, choruses, a bridge and an outro; each section says which stems play."""
    names = ["intro"]
    while len(names) < 12:
        names += rng.choice([["verse", "chorus"], ["verse", "verse", "chorus"], ["chorus"],
                             ["bridge"], ["verse", "break"]])
    names.append("outro")
    sections, bar = [], 0
    for i, name in enumerate(names):
        if bar >= bars_total:
            break
        n = 2 if name in ("intro", "outro", "break") and rng.random() < 0.5 else 4
        if name in ("verse", "chorus") and rng.random() < 0.4:
            n = 8
        n = min(n, bars_total - bar)
        active = {"vocals": name in ("verse", "chorus", "bridge") or rng.random() < 0.15,
                  "drums": name not in ("intro", "break") or rng.random() < 0.4,
                  "bass": name != "intro" or rng.random() < 0.5,
                  "other": name != "break" or rng.random() < 0.6}
        # A stem also drops out now and then for a whole section.
        for stem in active:
            if active[stem] and rng.random() < 0.08:
                active[stem] = False
        if not any(active.values()):
            active["other"] = True
        sections.append(Section(name, bar, n, active))
        bar += n
    # Every stem plays in at least 40 % of the bars: switch it on in the longest sections.
    # A stem named in `absent` never plays (an instrumental song, a song without drums).
    total = sum(s.bars for s in sections)
    for s in sections:
        for stem in absent:
            s.active[stem] = False
    for stem in shared.MODEL_STEMS:  # each stem on its own: the order changes nothing
        if stem in absent:
            continue
        for s in sorted(sections, key=lambda s: (s.name == "intro", -s.bars)):
            if sum(x.bars for x in sections if x.active[stem]) >= 0.4 * total:
                break
            s.active[stem] = True
    return sections


def make_score(rng, length_s, absent=()):
    key = rng.randrange(12)
    mode = rng.choice(["major", "major", "minor", "minor", "dorian", "mixolydian"])
    bpm = round(rng.uniform(70, 180), 1)
    beats_per_bar = 3 if rng.random() < 0.12 else 4
    bar_s = 60.0 / bpm * beats_per_bar
    bars = max(4, int(round(length_s / bar_s)))
    sections = plan_sections(rng, bars, absent)
    bars = sum(s.bars for s in sections)

    # One progression for verses, one for choruses (and others), looped per bar.
    progs = PROGRESSIONS_MAJOR if mode in ("major", "mixolydian") else PROGRESSIONS_MINOR
    prog_a, prog_b = rng.choice(progs), rng.choice(progs)
    chords = []
    for s in sections:
        prog = prog_b if s.name in ("chorus", "outro") else prog_a
        for b in range(s.bars):
            chords.append(chord_of(key, mode, prog[b % len(prog)]))

    score = Score(key, mode, bpm, beats_per_bar, bars, sections, chords, [], [], [], [],
                  rng.choice(DRUM_STYLES), bars * bar_s)
    active_bars = {stem: [False] * bars for stem in shared.MODEL_STEMS}
    for s in sections:
        for stem, on in s.active.items():
            for b in range(s.bar0, s.bar0 + s.bars):
                active_bars[stem][b] = on
    score.bass = make_bass(rng, score, active_bars["bass"])
    score.chord_parts = make_chord_parts(rng, score, active_bars["other"])
    score.vocal = make_melody(rng, score, active_bars["vocals"])
    score.drums = make_drums(rng, score, active_bars["drums"])
    return score


def humanise(rng, t, amount=0.008):
    return max(0.0, t + rng.gauss(0, amount))


def make_bass(rng, sc, active):
    style = rng.choice(["roots8", "roots4", "rootfifth", "octave", "syncopated", "walking", "long"])
    octave = rng.choice([2, 3])  # MIDI octave: E1 = 28 ... 
    notes = []
    beat = sc.beat
    for b in range(sc.bars):
        if not active[b]:
            continue
        root, quality, _ = sc.chords[b]
        base = 12 * octave + root
        if base < 28:
            base += 12
        t0 = b * sc.bar
        fifth = base + (6 if quality == "dim" else 7)
        third = base + (4 if quality == "maj" else 3)
        nb = sc.beats_per_bar
        if style == "roots8":
            pattern = [(i * 0.5, 0.45, base) for i in range(nb * 2)]
        elif style == "roots4":
            pattern = [(i, 0.9, base) for i in range(nb)]
        elif style == "rootfifth":
            pattern = [(i, 0.9, base if i % 2 == 0 else fifth) for i in range(nb)]
        elif style == "octave":
            pattern = [(i * 0.5, 0.4, base + (12 if i % 2 else 0)) for i in range(nb * 2)]
        elif style == "syncopated":
            pattern = [(0, 0.7, base), (1.5, 0.4, base), (2.0, 0.4, fifth), (3.0, 0.4, base + 12)]
            pattern = [p for p in pattern if p[0] < nb]
        elif style == "walking":
            walk = [base, third, fifth, fifth + 2 if rng.random() < 0.5 else base + 12]
            pattern = [(i, 0.85, walk[i % 4]) for i in range(nb)]
        else:
            pattern = [(0, nb - 0.1, base)]
        for pos, dur, pitch in pattern:
            if rng.random() < 0.05:
                continue
            notes.append(Note(humanise(rng, t0 + pos * beat), dur * beat, pitch,
                              int(min(127, max(30, rng.gauss(95, 12))))))
    return notes


def make_chord_parts(rng, sc, active):
    """Up to three accompaniment parts over the chords: sustained, rhythmic and arpeggiated."""
    roles = rng.sample(["pad", "keys", "guitar", "arp", "lead"], k=rng.choice([2, 3, 3, 4]))
    if "guitar" not in roles and rng.random() < 0.6:
        roles[0] = "guitar"
    parts = []
    beat = sc.beat
    nb = sc.beats_per_bar
    for role in roles:
        notes = []
        octave = 4 if role in ("pad", "keys", "guitar") else 5
        lead_deg = rng.randrange(7)
        # Parts enter section by section, so the mix density changes.
        skip = [rng.random() < 0.15 for _ in sc.sections]
        if role == roles[0]:
            skip = [False] * len(sc.sections)  # one part always carries the harmony
        for si, s in enumerate(sc.sections):
            if skip[si]:
                continue
            for b in range(s.bar0, s.bar0 + s.bars):
                if not active[b]:
                    continue
                root, quality, degree = sc.chords[b]
                tones = [12 * octave + p for p in chord_tones(root, quality)]
                if tones[0] > 12 * octave + 6:
                    tones = [t - 12 for t in tones]
                t0 = b * sc.bar
                vel = int(min(120, max(40, rng.gauss(80, 12))))
                if role == "pad":
                    for p in tones:
                        notes.append(Note(t0, sc.bar * 0.98, p, vel))
                elif role == "keys":
                    hits = rng.choice([[0, 2], [0, 1, 2, 3], [0, 1.5, 2.5], [0, 0.5, 1.5, 2, 3]])
                    for h in hits:
                        if h >= nb:
                            continue
                        for p in tones + ([tones[0] + 12] if rng.random() < 0.5 else []):
                            notes.append(Note(humanise(rng, t0 + h * beat, 0.005), 0.9 * beat, p, vel))
                elif role == "guitar":
                    # Power chords or full strums, on eighths or held.
                    power = rng.random() < 0.5
                    chord = [tones[0] - 12, tones[0] - 5, tones[0]] if power else tones
                    step = rng.choice([0.5, 1.0, 2.0])
                    pos = 0.0
                    while pos < nb - 1e-6:
                        for k, p in enumerate(chord):
                            notes.append(Note(humanise(rng, t0 + pos * beat + 0.008 * k, 0.004),
                                              step * beat * 0.95, p, vel))
                        pos += step
                elif role == "arp":
                    seq = tones + [tones[0] + 12, tones[1] + 12]
                    step = rng.choice([0.25, 0.5])
                    n = int(nb / step)
                    for i in range(n):
                        p = seq[i % len(seq)] if rng.random() < 0.8 else rng.choice(seq)
                        notes.append(Note(t0 + i * step * beat, step * beat * 0.9, p, vel))
                else:  # lead: a slow counter-line on scale steps
                    pos = 0.0
                    while pos < nb - 1e-6:
                        dur = rng.choice([0.5, 1.0, 1.0, 2.0])
                        lead_deg += rng.choice([-2, -1, -1, 1, 1, 2, 0])
                        lead_deg = max(-3, min(10, lead_deg))
                        if rng.random() < 0.8:
                            notes.append(Note(t0 + pos * beat, min(dur, nb - pos) * beat * 0.9,
                                              scale_pitch(sc.key, sc.mode, lead_deg, 5), vel))
                        pos += dur
        parts.append((role, notes))
    return parts


def make_melody(rng, sc, active, low=55, high=76):
    """A sung line: two-bar phrases of chord and scale tones with rests between them."""
    notes = []
    beat = sc.beat
    nb = sc.beats_per_bar
    center = rng.randint(low + 4, high - 6)
    degree = 0
    rhythm_pool = [[1, 1, 1, 1], [0.5, 0.5, 1, 2], [1.5, 0.5, 1, 1], [2, 1, 1], [1, 0.5, 0.5, 2],
                   [0.5, 0.5, 0.5, 0.5, 2], [3, 1], [1, 1, 2]]
    motif = rng.choice(rhythm_pool)
    for b in range(0, sc.bars):
        if not active[b]:
            continue
        root, quality, _ = sc.chords[b]
        t0 = b * sc.bar
        if b % 2 == 1 and rng.random() < 0.55:
            # Second bar of a phrase: a shorter figure and a breath.
            rhythm = [rng.choice([1, 2]), ] if rng.random() < 0.5 else [1, 1]
        else:
            rhythm = motif if rng.random() < 0.6 else rng.choice(rhythm_pool)
        pos = 0.0
        for i, d in enumerate(rhythm):
            if pos >= nb - 1e-6:
                break
            d = min(d, nb - pos)
            if rng.random() < 0.12:
                pos += d
                continue
            if pos == 0 or d >= 1:
                # Strong positions land on chord tones near the current pitch.
                cands = [12 * o + t for o in range(3, 8) for t in chord_tones(root, quality)]
                prev = notes[-1].pitch if notes else center
                cands = [c for c in cands if low <= c <= high]
                cands.sort(key=lambda c: abs(c - prev) + 0.3 * abs(c - center) + rng.random() * 3)
                pitch = cands[0]
            else:
                degree += rng.choice([-1, 1, 1, -1, 2, -2])
                pitch = scale_pitch(sc.key, sc.mode, degree % 7, 4 + (1 if notes and notes[-1].pitch > 66 else 0))
                while pitch < low:
                    pitch += 12
                while pitch > high:
                    pitch -= 12
            notes.append(Note(humanise(rng, t0 + pos * beat, 0.01), d * beat * rng.uniform(0.8, 0.97),
                              pitch, int(min(120, max(50, rng.gauss(90, 10))))))
            pos += d
    return notes


PENTATONIC = {"major": [0, 2, 4, 7, 9], "mixolydian": [0, 2, 4, 7, 9],
              "minor": [0, 3, 5, 7, 10], "dorian": [0, 3, 5, 7, 10]}


def make_solo(rng, sc):
    """A lead-guitar line on the pentatonic scale: runs of sixteenths and eighths, held notes
    (which the renderer bends and shakes), phrases of one or two bars between rests. It
    plays in the sections where the accompaniment plays, mostly choruses, bridges, outros."""
    scale = [12 * o + sc.key + p for o in range(3, 8) for p in PENTATONIC[sc.mode]]
    scale = [p for p in scale if 52 <= p <= 86]
    notes = []
    beat = sc.beat
    nb = sc.beats_per_bar
    i = rng.randrange(len(scale) // 3, 2 * len(scale) // 3)
    for s in sc.sections:
        if not s.active["other"]:
            continue
        if rng.random() > (0.8 if s.name in ("chorus", "bridge", "outro") else 0.3):
            continue
        for b in range(s.bar0, s.bar0 + s.bars):
            if rng.random() < 0.25:
                continue  # a breath
            pos = 0.0
            while pos < nb - 1e-6:
                cell = rng.choice(["run16", "run8", "hold", "hold", "rest"])
                if cell == "rest":
                    pos += rng.choice([0.5, 1.0])
                    continue
                step, count = {"run16": (0.25, 4), "run8": (0.5, 2), "hold": (rng.choice([1.0, 1.5, 2.0]), 1)}[cell]
                direction = rng.choice([-1, 1])
                for _ in range(count):
                    if pos >= nb - 1e-6:
                        break
                    i = max(0, min(len(scale) - 1, i + direction * rng.choice([1, 1, 1, 2])))
                    d = min(step, nb - pos)
                    notes.append(Note(humanise(rng, b * sc.bar + pos * beat, 0.006), d * beat * 0.95,
                                      scale[i], int(min(127, max(60, rng.gauss(100, 12))))))
                    pos += d
    return notes


def make_drums(rng, sc, active):
    style = sc.drum_style if sc.beats_per_bar == 4 else "waltz"
    hits = []
    beat = sc.beat
    nb = sc.beats_per_bar
    ride = rng.random() < 0.25
    swing = 0.33 if style == "shuffle" else 0.0
    section_start = {s.bar0 for s in sc.sections}
    section_last = {s.bar0 + s.bars - 1 for s in sc.sections}

    def add(t, role, vel):
        hits.append(Hit(humanise(rng, t, 0.006), role, max(0.05, min(1.0, vel + rng.gauss(0, 0.06)))))

    for b in range(sc.bars):
        if not active[b]:
            continue
        t0 = b * sc.bar
        if b in section_start and rng.random() < 0.8:
            add(t0, "crash", 0.9)
        fill = b in section_last and rng.random() < 0.6
        steps = nb * 4
        for i in range(steps):
            pos = i / 4.0
            if fill and pos >= nb - 1:
                continue
            sub = i % 4
            t = t0 + pos * beat
            if swing and sub == 2:
                t += swing * 0.5 * beat
            if sub in (1, 3) and style not in ("break", "disco"):
                if style == "punk" or rng.random() < 0.05:
                    pass
                else:
                    continue
            beat_i = i // 4
            # Hats or ride
            if sub in (0, 2):
                cym = "ride" if ride else "hat"
                if style == "disco" and sub == 2:
                    add(t, "hat_open", 0.6)
                elif style == "ballad" and sub == 2 and rng.random() < 0.5:
                    pass
                else:
                    add(t, cym, 0.7 if sub == 0 else 0.5)
            elif style == "break":
                add(t, "hat", 0.35)
            # Kick and snare
            if style == "rock":
                if (beat_i in (0, 2) and sub == 0) or (beat_i == 2 and sub == 2 and rng.random() < 0.3):
                    add(t, "kick", 0.9)
                if beat_i in (1, 3) and sub == 0:
                    add(t, "snare", 0.85)
            elif style in ("four", "disco"):
                if sub == 0:
                    add(t, "kick", 0.9)
                if beat_i in (1, 3) and sub == 0:
                    add(t, "clap" if rng.random() < 0.3 else "snare", 0.8)
            elif style == "half":
                if beat_i == 0 and sub == 0 or (beat_i == 1 and sub == 2):
                    add(t, "kick", 0.9)
                if beat_i == 2 and sub == 0:
                    add(t, "snare", 0.9)
            elif style == "break":
                if (beat_i == 0 and sub == 0) or (beat_i == 1 and sub == 2) or (beat_i == 2 and sub == 2 and rng.random() < 0.5):
                    add(t, "kick", 0.9)
                if beat_i in (1, 3) and sub == 0:
                    add(t, "snare", 0.9)
                if sub == 3 and rng.random() < 0.15:
                    add(t, "snare", 0.3)
            elif style == "shuffle":
                if beat_i in (0, 2) and sub == 0:
                    add(t, "kick", 0.85)
                if beat_i in (1, 3) and sub == 0:
                    add(t, "snare", 0.8)
            elif style == "ballad":
                if beat_i == 0 and sub == 0 or (beat_i == 2 and sub == 2):
                    add(t, "kick", 0.75)
                if beat_i in (1, 3) and sub == 0:
                    add(t, "rim" if rng.random() < 0.4 else "snare", 0.6)
            elif style == "punk":
                if sub in (0, 2) and beat_i in (0, 2):
                    add(t, "kick", 0.9)
                if sub == 0 and beat_i in (1, 3):
                    add(t, "snare", 0.95)
            else:  # waltz
                if beat_i == 0 and sub == 0:
                    add(t, "kick", 0.85)
                if beat_i in (1, 2) and sub == 0:
                    add(t, "snare", 0.6)
            if rng.random() < 0.03:
                add(t, "perc", 0.5)
        if fill:
            toms = ["tom_hi", "tom_mid", "tom_low"]
            n = rng.choice([4, 6, 8])
            for k in range(n):
                role = rng.choice(["snare"] + toms) if rng.random() < 0.5 else toms[min(2, k * 3 // n)]
                add(t0 + (nb - 1 + k / n) * beat, role, 0.6 + 0.3 * k / n)
    hits.sort(key=lambda h: h.time)
    return hits
