"""What the training code shares: the library's spectrogram framing, the song reader, the
layers before a network's own head (FrameNet), a checkpoint's atomic save.

The library cuts a song into STFT frames of 4096 samples every 1024 (periodic Hann window,
unscaled forward FFT, no centring), hands a model 100 frames at a time (chunks start every
75 frames, so each chunk shares 25 frames with the one before), fills the frames that
reach past the end of the song with zeros, and puts the model's magnitudes back on the
mixture's phase. Everything here reproduces that framing, so a network sees in training
exactly what it sees in use.
"""
import ctypes
import math
import os
import struct

import numpy as np
import soundfile as sf
import torch
import torch.nn as nn

from stemforge import shared  # the library's framing and stems (importable through the models package)

SAMPLE_RATE = shared.SAMPLE_RATE
N_FFT = shared.FFT_SIZE
HOP = shared.HOP_SIZE
BINS = shared.NUM_BINS
FRAMES = shared.CHUNK_FRAMES
STEP = shared.CHUNK_STEP
OVERLAP = shared.CHUNK_OVERLAP
CHUNK_SAMPLES = (FRAMES - 1) * HOP + N_FFT
CROP_BINS = 1487  # bins 0 ... 1486 reach 16 kHz; the network reads only these
# The library's order: a shared network's heads are stored in it, so it is a checkpoint's too.
STEMS = list(shared.MODEL_STEMS)

_window = torch.hann_window(N_FFT, periodic=True, dtype=torch.float32)


def set_up_process(threads):
    """Threads and memory for a training process. glibc returns every large block freed
    (a batch's activations and gradients, tens of MB each) to the system and takes it back
    zeroed page by page at the next step: 240,000 page faults a second with 12 threads,
    most of the step spent in the kernel. Keeping freed memory in the heap removes them
    (in the running trainer 1.7 s a step became 0.95, for 3 GB more resident memory)."""
    torch.set_num_threads(threads)
    torch.set_flush_denormal(True)
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_top_pad, m_mmap_max = -1, -2, -4  # malloc.h
    libc.mallopt(m_mmap_max, 0)  # no block of its own mapping: all from the heap
    libc.mallopt(m_trim_threshold, 1 << 40)  # never give the heap's top back
    libc.mallopt(m_top_pad, 1 << 28)  # and grow it 256 MB at a time


# ---------------------------------------------------------------------------------------
# Spectrograms, the way the library computes them
# ---------------------------------------------------------------------------------------

def stft(x):
    """Complex spectra of x [..., samples]: [..., BINS, frames], frame f = samples f*HOP ..."""
    flat = x.reshape(-1, x.shape[-1])
    spec = torch.stft(flat, N_FFT, HOP, window=_window, center=False, return_complex=True)
    return spec.reshape(*x.shape[:-1], BINS, spec.shape[-1])


def istft(spec, length):
    """Overlap-adds the inverse of spec [..., BINS, frames] with the synthesis window and
    divides by the window-square sum where it exceeds 1e-4, as the library does."""
    lead = spec.shape[:-2]
    frames = spec.shape[-1]
    y = torch.fft.irfft(spec.reshape(-1, BINS, frames).transpose(1, 2), n=N_FFT)  # [m, F, N]
    y = y * _window
    total = (frames - 1) * HOP + N_FFT
    out = torch.nn.functional.fold(y.transpose(1, 2), (1, total), (1, N_FFT), stride=(1, HOP))
    out = out.reshape(-1, total)
    w2 = (_window * _window).expand(1, frames, N_FFT).transpose(1, 2)
    wsum = torch.nn.functional.fold(w2, (1, total), (1, N_FFT), stride=(1, HOP)).reshape(total)
    out = torch.where(wsum > 1e-4, out / wsum.clamp_min(1e-4), torch.zeros(()))
    if total < length:
        out = torch.nn.functional.pad(out, (0, length - total))
    return out[:, :length].reshape(*lead, length)


def chunk_plan(n):
    """(frames that are resynthesised, number of chunks) for a song of n samples."""
    if n <= N_FFT:
        return 1, 1
    h = (n - N_FFT) // HOP
    return h + 1, 1 + int((h - 24) / STEP)


@torch.no_grad()
def run_chunks(model, mix, batch=8):
    """Runs model over mix [2, n] chunk by chunk, as the library does. Gives the mixture's
    spectrogram [2, BINS, frames] and the model's outputs over the same frames, [..., frames],
    stitched as the library stitches them (each chunk's own frames, after the first
    OVERLAP of every chunk but the first)."""
    n = mix.shape[-1]
    frames, chunks = chunk_plan(n)
    padded_frames = STEP * (chunks - 1) + FRAMES
    need = (padded_frames - 1) * HOP + N_FFT
    x = torch.nn.functional.pad(mix, (0, max(0, need - n)))[:, :need]
    spec = stft(x)  # [2, BINS, padded_frames]
    mag = spec.abs()
    inputs = torch.stack([mag[:, :, STEP * k:STEP * k + FRAMES] for k in range(chunks)])
    outs = torch.cat([model(inputs[i:i + batch]) for i in range(0, chunks, batch)])  # [chunks, ..., FRAMES]
    est = torch.zeros(*outs.shape[1:-1], padded_frames)
    for k in range(chunks):
        s = STEP * k
        own = min(FRAMES, frames - s)
        first = 0 if k == 0 else min(own, OVERLAP)
        est[..., s + first:s + own] = outs[k][..., first:own]
    return spec[..., :frames], est[..., :frames]


def synthesise(spec, n):
    """The signal [..., n] of a spectrogram [..., BINS, frames] of the library's framing."""
    frames = spec.shape[-1]
    y = istft(spec, (frames - 1) * HOP + N_FFT)
    return torch.nn.functional.pad(y, (0, max(0, n - y.shape[-1])))[..., :n]


def separate(model, mix, batch=8):
    """Runs model over mix [2, n] chunk by chunk, as the library does; gives [2, n]."""
    spec, est = run_chunks(model, mix, batch)
    power = spec.real ** 2 + spec.imag ** 2
    phase = torch.where(power > 1e-18, spec / power.clamp_min(1e-30).sqrt(), torch.zeros((), dtype=spec.dtype))
    return synthesise(est * phase, mix.shape[-1])


def ideal_mask(mix, target):
    """The ceiling of any magnitude model: |S| / |X| clipped to [0, 1] on the mixture's
    phase, over the frames the library resynthesises."""
    n = mix.shape[-1]
    frames, _ = chunk_plan(n)
    need = (frames - 1) * HOP + N_FFT
    x = stft(torch.nn.functional.pad(mix, (0, max(0, need - n)))[:, :need])
    s = stft(torch.nn.functional.pad(target, (0, max(0, need - n)))[:, :need])
    y = istft(x * (s.abs() / x.abs().clamp_min(1e-20)).clamp(0, 1), need)
    return torch.nn.functional.pad(y, (0, max(0, n - need)))[:, :n]


def sdr(ref, est):
    """Signal-to-distortion ratio in dB over the whole signal."""
    num = float((ref.double() ** 2).sum())
    den = float(((ref.double() - est.double()) ** 2).sum())
    return 10 * math.log10((num + 1e-12) / (den + 1e-12))


# ---------------------------------------------------------------------------------------
# The network
# ---------------------------------------------------------------------------------------

class FrameNet(nn.Module):
    """The layers before a network's own head (the first generation's per-stem networks had
    them too): per frame, the log-compressed magnitudes of both
    channels' lower CROP_BINS bins are standardised per bin and projected to `hidden`
    features; a bidirectional LSTM reads the frames of the chunk in both directions; its
    output, joined to its input, goes through a dense layer to `width` features. The
    subclass (sharednet.SharedNet) adds the layers after it and its own forward."""

    def __init__(self, hidden, layers, dropout, crop, width):
        super().__init__()
        self.crop = crop
        self.hidden = hidden
        self.layers = layers
        self.in_mean = nn.Parameter(torch.zeros(2 * crop))
        self.in_scale = nn.Parameter(torch.ones(2 * crop))
        self.fc1 = nn.Linear(2 * crop, hidden, bias=False)
        self.bn1 = nn.BatchNorm1d(hidden)
        self.lstm = nn.LSTM(hidden, hidden // 2, layers, batch_first=True, bidirectional=True,
                            dropout=dropout if layers > 1 else 0.0)
        self.fc2 = nn.Linear(2 * hidden, width, bias=False)
        self.bn2 = nn.BatchNorm1d(width)

    @staticmethod
    def compress(magnitudes):
        """The compression the networks read magnitudes through."""
        return torch.log(magnitudes + 1.0)

    def features(self, x):
        """[B, 2, BINS, T] magnitudes -> [B, T, 2 * crop] compressed features."""
        b, _, _, t = x.shape
        return self.compress(x[:, :, :self.crop, :].permute(0, 3, 1, 2).reshape(b, t, 2 * self.crop))


def save(path, state):
    """torch.save to a temporary name, then renamed: a checkpoint is whole or absent."""
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def parameter_count(model):
    return sum(p.numel() for p in model.parameters())


# ---------------------------------------------------------------------------------------
# Songs on disk
# ---------------------------------------------------------------------------------------

def wav_data(path):
    """(offset of the samples, number of frames) of a 16-bit stereo WAV file."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise ValueError(f"{path}: not a WAV file")
        pos, fmt = 12, None
        while True:
            f.seek(pos)
            chunk = f.read(8)
            if len(chunk) < 8:
                raise ValueError(f"{path}: no data chunk")
            cid, csize = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if cid == b"fmt ":
                fmt = struct.unpack("<HHIIHH", f.read(16))
            elif cid == b"data":
                offset = pos + 8
                csize = min(csize, size - offset)
                break
            pos += 8 + csize + (csize & 1)
    if fmt is None or fmt[1] != 2 or fmt[2] != SAMPLE_RATE or fmt[5] != 16:
        raise ValueError(f"{path}: not 16-bit stereo {SAMPLE_RATE} Hz")
    return offset, csize // 4


def flac_frames(path):
    """Number of frames of a 16-bit stereo FLAC file."""
    info = sf.info(path)
    if info.channels != 2 or info.samplerate != SAMPLE_RATE or info.subtype != "PCM_16":
        raise ValueError(f"{path}: not 16-bit stereo {SAMPLE_RATE} Hz")
    return info.frames


def stem_file(path, stem):
    """A song's stem: training songs keep theirs as FLAC, the benchmark's as WAV."""
    flac = os.path.join(path, stem + ".flac")
    return flac if os.path.exists(flac) else os.path.join(path, stem + ".wav")


class _Unmoved(sf.SoundFile):
    """A sound file that soundfile does not seek in after each read to keep its own count of
    the position (libsndfile's decoder moves on by itself)."""

    def seekable(self):
        return False

    def int16(self, frames):
        """The next `frames` frames [frames, channels] int16, fewer at the end."""
        return self.read(out=np.empty((frames, self.channels), dtype=np.int16))


def read_flac(path, start, frames):
    """[frames, 2] int16 from `start` on (fewer at the file's end). libsndfile's FLAC seek
    fails now and then ("Internal psf_fseek() failed": once in the fifth decay's first 400
    steps, once in the sixth's first 1,400, where soundfile sought again after a read to
    keep its count of the position; 12,000 random seeks over the training songs found
    none). So the only seek is the one to `start` (_Unmoved), and when it fails, the frame
    is reached by decoding from the start."""
    with _Unmoved(path) as f:
        frames = max(0, min(frames, f.frames - start))
        try:
            f.seek(start)
            return f.int16(frames)
        except sf.LibsndfileError:
            pass
    with _Unmoved(path) as f:
        left = start
        while left > 0:
            got = len(f.int16(min(left, 1 << 18)))
            if not got:
                break
            left -= got
        return f.int16(frames)


class Song:
    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.files = {s: stem_file(path, s) for s in STEMS}
        self.offsets, lengths = {}, set()
        for s, f in self.files.items():
            # A FLAC stem has no offset: it is decoded from the frame it is sought to.
            self.offsets[s], frames = (None, flac_frames(f)) if f.endswith(".flac") else wav_data(f)
            lengths.add(frames)
        if len(lengths) != 1:
            raise ValueError(f"{path}: stems differ in length")
        self.n = lengths.pop()

    def read(self, stem, start, length):
        """[2, length] float32 at full scale +-1, zeros outside the song.

        Read with one pread and no readahead: through a memory map, the disk's read-around
        (8 MB here) made every random chunk pull twenty times its size once the songs no
        longer fit in the page cache."""
        out = np.zeros((2, length), dtype=np.float32)
        a, b = max(0, start), min(self.n, start + length)
        if b > a:
            if self.offsets[stem] is None:
                got = read_flac(self.files[stem], a, b - a)
            else:
                fd = os.open(self.files[stem], os.O_RDONLY)
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
                    raw = os.pread(fd, (b - a) * 4, self.offsets[stem] + a * 4)
                finally:
                    os.close(fd)
                got = np.frombuffer(raw, dtype="<i2").reshape(-1, 2)
            out[:, a - start:a - start + len(got)] = got.T * (1.0 / 32768.0)
        return out


def scan_songs(split_dir, min_samples=N_FFT):
    """Every complete song of a split: its four stems and meta.json are there and readable."""
    songs = []
    if not os.path.isdir(split_dir):
        return songs
    for name in sorted(os.listdir(split_dir)):
        if name.startswith("."):  # a song still being written
            continue
        path = os.path.join(split_dir, name)
        if not os.path.isfile(os.path.join(path, "meta.json")):
            continue
        try:
            song = Song(path)
        except (OSError, ValueError):
            continue
        if song.n >= min_samples:
            songs.append(song)
    return songs


data_root = shared.data_root
