"""The second-generation network: one trunk for the four stems, masks that add up to one.

Per frame, the log-compressed magnitudes of both channels' lower CROP_BINS bins are
standardised per bin and projected to `hidden` features; a bidirectional LSTM reads the
frames of the chunk in both directions; its output, joined to its input, goes through a
dense layer to `head` features and from there to one logit per bin, channel and stem. A
softmax over the four stems turns the logits into masks that add up to one in every bin,
so the four estimates add up to the mixture and the instrumental is the mixture minus the
vocals estimate. Optionally (`local`, off by default) a local path adds to every logit a
convolution over frequency of the log-compressed magnitudes around it (`local` bins of
both channels, in the same frame, or in the `local_frames` frames around it, stacked as
channels): what a bin's neighbourhood looks like reaches its mask without passing through
the head's few features. The frames are its batch, so its output lands in the logits' own
layout. A gated local path (`local_gates` = M) convolves to M local features instead and
mixes them into each stem's and channel's logit with weights the head computes for every
frame: which neighbourhood shapes count for which stem can change from frame to frame.

The library runs one file per stem, each on its own. `StemView` is what one file holds:
the whole trunk and the logit layer, and for stem k the mask written as
1 / (1 + sum over j != k of exp(l_j - l_k)), the softmax's k-th output. The differences
l_j - l_k are a linear layer of their own (weights W_j - W_k), computed on the weights
when ONNX Runtime loads the file, so a file costs one trunk and three quarters of the
logit layer, and the file still holds every trained weight under its own name
(`from_onnx` reads them back).
"""
import torch
import torch.nn as nn

from models.train.common import BINS, CROP_BINS, STEMS, FrameNet, chunk_plan, istft, run_chunks, stft, synthesise, HOP, N_FFT


# The shipped network's size (models/VERSION: 384/128/9, gates of 8): what a first run
# without committed weights builds.
SHIPPED = {"hidden": 384, "layers": 3, "head": 128, "local": 9, "local_frames": 1, "local_gates": 8}


class SharedNet(FrameNet):
    """[B, 2, BINS, FRAMES] magnitudes -> masks [B, 4, 2, BINS, FRAMES] in STEMS order: the
    shared layers (FrameNet, `width` = `head`), then one logit layer for every stem."""

    CONFIG = ("hidden", "layers", "head", "crop", "local", "local_frames", "local_gates")

    def __init__(self, hidden=320, layers=3, head=128, dropout=0.3, crop=CROP_BINS, local=0, local_frames=1,
                 local_gates=0):
        super().__init__(hidden, layers, dropout, crop, head)
        self.head = head
        self.fc3 = nn.Linear(head, len(STEMS) * 2 * BINS)
        self.local, self.local_frames, self.local_gates = local, local_frames, local_gates
        rows = len(STEMS) * 2  # a logit row per stem and channel
        if local:
            if local % 2 == 0 or local_frames % 2 == 0:
                raise ValueError(f"the local path spans an odd number of bins and frames, "
                                 f"not {local} by {local_frames}")
            if local_gates and local_gates < rows:
                raise ValueError(f"a gated local path has at least {rows} features, not {local_gates}")
            self.local_conv = nn.Conv1d(2 * local_frames, local_gates or rows, local, padding=local // 2)
            with torch.no_grad():  # silent until training gives it a say
                self.local_conv.weight[:rows].zero_()
                self.local_conv.weight[rows:] *= 0.1
                self.local_conv.bias.zero_()
            if local_gates:
                # starts as the ungated path: feature r feeds row r, the features past the rows nothing
                self.local_gate = nn.Linear(head, rows * local_gates)
                nn.init.zeros_(self.local_gate.weight)
                with torch.no_grad():
                    self.local_gate.bias.copy_(torch.eye(rows, local_gates).reshape(-1))
        elif local_gates:
            raise ValueError("gates need a local path")

    @classmethod
    def from_config(cls, config):
        """The network a checkpoint's config describes (keys it does not know are ignored)."""
        return cls(**{k: v for k, v in config.items() if k in cls.CONFIG})

    def log_frames(self, x):
        """[B, 2, BINS, T] magnitudes -> [B, T, 2, BINS] compressed, frame by frame: what the
        trunk reads (its lower bins) and the local path reads, computed once for both."""
        return self.compress(x.permute(0, 3, 1, 2))

    def local_logits(self, frames, h, rows=None):
        """log_frames [B, T, 2, BINS] and the trunk's features h [B * T, head] -> [B * T, n * 2,
        BINS]: the local path's logits, of every stem, or `rows(w)` of them where `rows` maps
        a layer's weights or biases [stems * ..., ...] to those of n stems (StemView.against_k)."""
        b, t, c, f = frames.shape
        rows = rows or (lambda w: w)
        conv = self.local_conv
        weight, bias = (conv.weight, conv.bias) if self.local_gates else (rows(conv.weight), rows(conv.bias))
        if self.local_frames > 1:  # frames t - edge .. t + edge as channels, silence past the chunk
            edge = self.local_frames // 2
            padded = torch.nn.functional.pad(frames, (0, 0, 0, 0, edge, edge))
            frames = torch.cat([padded[:, i:i + t] for i in range(self.local_frames)], 2)
        local = torch.nn.functional.conv1d(frames.reshape(b * t, -1, f), weight, bias, padding=conv.padding)
        if not self.local_gates:
            return local
        gates = torch.nn.functional.linear(h, rows(self.local_gate.weight), rows(self.local_gate.bias))
        return torch.bmm(gates.reshape(b * t, -1, self.local_gates), local)

    def trunk(self, x, frames=None):
        """[B, 2, BINS, T] -> [B * T, head] features of every frame (from its log_frames,
        when they are given)."""
        b, _, _, t = x.shape
        z = self.features(x) if frames is None else frames[..., :self.crop].reshape(b, t, 2 * self.crop)
        z = (z - self.in_mean) * self.in_scale
        h = torch.tanh(self.bn1(self.fc1(z).reshape(b * t, self.hidden))).reshape(b, t, self.hidden)
        r, _ = self.lstm(h)
        h = torch.cat([h, r], -1).reshape(b * t, 2 * self.hidden)
        return torch.relu(self.bn2(self.fc2(h)))

    def trunk_and_frames(self, x):
        """The trunk's features of x, and the log_frames the local path reads (None without
        one)."""
        if not self.local:
            return self.trunk(x), None
        frames = self.log_frames(x)
        return self.trunk(x, frames), frames

    def masks(self, x):
        b, c, f, t = x.shape
        h, frames = self.trunk_and_frames(x)
        logits = self.fc3(h).reshape(b, t, len(STEMS), c, f)
        if frames is not None:
            logits = logits + self.local_logits(frames, h).reshape(logits.shape)
        return self.activate(logits).permute(0, 2, 3, 4, 1)

    @staticmethod
    def activate(logits):
        """Masks from the logits [.., stems, ..]: a softmax over the stems, so they add up to one."""
        return torch.softmax(logits, 2)

    def forward(self, x):
        return self.masks(x)

    def config(self):
        return {k: getattr(self, k) for k in self.CONFIG}


class StemView(nn.Module):
    """One stem's file: the contract's [1, 2, BINS, FRAMES] magnitudes in, that stem's
    magnitudes out, with the same weights as the SharedNet it wraps."""

    def __init__(self, net, stem):
        super().__init__()
        self.net = net
        self.k = STEMS.index(stem)
        self.others = [j for j in range(len(STEMS)) if j != self.k]

    def against_k(self, t):
        """A layer's weights or biases [stems * rows, ...] -> the other stems' minus stem k's."""
        t = t.reshape(len(STEMS), -1, *t.shape[1:])
        return (t[self.others] - t[self.k]).reshape(-1, *t.shape[2:])

    def forward(self, x):
        b, c, f, t = x.shape
        fc3 = self.net.fc3
        h, frames = self.net.trunk_and_frames(x)
        d = torch.nn.functional.linear(h, self.against_k(fc3.weight), self.against_k(fc3.bias))
        d = d.reshape(b * t, len(self.others), c * f)
        if frames is not None:
            d = d + self.net.local_logits(frames, h, self.against_k).reshape(d.shape)
        m = 1.0 / (1.0 + torch.exp(d).sum(1))
        return m.reshape(b, t, c, f).permute(0, 2, 3, 1) * x


@torch.no_grad()
def widen(net, hidden, head=None, seed=0, local=None, local_frames=None, local_gates=None):
    """A wider SharedNet (`hidden` features, `head` head features, a local path of `local`
    bins by `local_frames` frames where `net` has none, gates of `local_gates` features on
    an ungated path) that computes what `net` computes: every trained weight kept in place,
    the new units with fresh incoming weights and zero outgoing ones, the new local path
    silent and new gates passing the old path's logits through, so they change nothing
    until training gives them a say."""
    head = head or net.head
    local = net.local if local is None else local
    local_frames = local_frames or net.local_frames
    local_gates = net.local_gates if local_gates is None else local_gates
    h, h2 = net.hidden // 2, hidden // 2
    if (hidden < net.hidden or head < net.head or hidden % 2
            or (net.local and (local, local_frames) != (net.local, net.local_frames))
            or (net.local_gates and local_gates != net.local_gates)):
        raise ValueError(f"cannot widen {net.hidden}/{net.head}/{net.local}x{net.local_frames}g{net.local_gates} "
                         f"to {hidden}/{head}/{local}x{local_frames}g{local_gates}")
    torch.manual_seed(seed)
    wide = SharedNet(hidden=hidden, layers=net.layers, head=head, crop=net.crop, local=local,
                     local_frames=local_frames, local_gates=local_gates)
    old, new = net.state_dict(), wide.state_dict()

    def lstm_inputs(layer):
        """Where the old inputs of an LSTM layer land: fc1's units, or both directions."""
        if layer == 0:
            return torch.arange(net.hidden)
        return torch.cat([torch.arange(h), h2 + torch.arange(h)])

    def put(name, row_idx, col_idx=None):
        """Old weights into their rows (and columns: the old units' rows hear nothing else)."""
        w = new[name]
        if col_idx is None:
            w[row_idx] = old[name]
        else:
            w[row_idx] = 0.0
            w[row_idx.unsqueeze(1), col_idx.unsqueeze(0)] = old[name]

    for name in ("in_mean", "in_scale"):
        new[name].copy_(old[name])
    if net.local:  # the old path's features first; gates added read them as its logits
        for name in ("local_conv.weight", "local_conv.bias"):
            new[name][:len(old[name])] = old[name]
    if net.local_gates:
        put("local_gate.bias", torch.arange(len(old["local_gate.bias"])))
        put("local_gate.weight", torch.arange(len(old["local_gate.weight"])), torch.arange(net.head))
    put("fc1.weight", torch.arange(net.hidden))
    for stat in ("weight", "bias", "running_mean", "running_var"):
        put(f"bn1.{stat}", torch.arange(net.hidden))
        put(f"bn2.{stat}", torch.arange(net.head))
    gate_rows = torch.cat([g * h2 + torch.arange(h) for g in range(4)])  # the old units of each gate
    for layer in range(net.layers):
        for suffix in ("", "_reverse"):
            put(f"lstm.weight_ih_l{layer}{suffix}", gate_rows, lstm_inputs(layer))
            put(f"lstm.weight_hh_l{layer}{suffix}", gate_rows, torch.arange(h))
            put(f"lstm.bias_ih_l{layer}{suffix}", gate_rows)
            put(f"lstm.bias_hh_l{layer}{suffix}", gate_rows)
    # the layers after the LSTM read the old units only: fc1's, then both directions'
    joined = torch.cat([torch.arange(net.hidden), hidden + torch.arange(h), hidden + h2 + torch.arange(h)])
    put("fc2.weight", torch.arange(net.head), joined)
    put("fc3.weight", torch.arange(new["fc3.weight"].shape[0]), torch.arange(net.head))
    new["fc3.bias"].copy_(old["fc3.bias"])
    wide.load_state_dict(new)
    return wide


def psa_targets(mix_spec, stem_specs):
    """Phase-sensitive target magnitudes Re(S conj(X)) / |X| clipped to [0, |X|]: the
    magnitude that, put on the mixture's phase, comes closest to the stem."""
    mag = mix_spec.abs()
    proj = (stem_specs * mix_spec.conj()).real / mag.clamp_min(1e-12)
    return torch.minimum(proj.clamp_min(0.0), mag)


def separate_all(net, mix, batch=8):
    """Runs net over mix [2, n] chunk by chunk, as the library does; gives [4, 2, n], the
    four stems in STEMS order, each the mask times the mixture on the mixture's phase."""
    spec, masks = run_chunks(net, mix, batch)
    return synthesise(masks * spec, mix.shape[-1])


def psa_oracle(mix, target):
    """The phase-sensitive ceiling: the mask Re(S conj(X)) / |X|^2 clipped to [0, 1] on
    the mixture's phase, over the frames the library resynthesises."""
    n = mix.shape[-1]
    frames, _ = chunk_plan(n)
    need = (frames - 1) * HOP + N_FFT
    x = stft(torch.nn.functional.pad(mix, (0, max(0, need - n)))[:, :need])
    s = stft(torch.nn.functional.pad(target, (0, max(0, need - n)))[:, :need])
    y = istft(psa_targets(x, s) / x.abs().clamp_min(1e-20) * x, need)
    return torch.nn.functional.pad(y, (0, max(0, n - need)))[:, :n]


def onnx_weights(path):
    """{name: tensor} of every weight of an exported file, and its metadata."""
    import onnx
    from onnx import numpy_helper
    model = onnx.load(path)
    weights = {t.name: torch.from_numpy(numpy_helper.to_array(t).copy()) for t in model.graph.initializer}
    return weights, {p.key: p.value for p in model.metadata_props}


def from_onnx(path, net=None):
    """A SharedNet with the weights of one exported stem file (each file holds all of them);
    its size follows from the weights' shapes."""
    weights, _ = onnx_weights(path)
    if net is None:
        layers = sum(1 for k in weights if k.startswith("net.lstm.weight_ih_l") and not k.endswith("_reverse"))
        conv = weights.get("net.local_conv.weight")  # [outputs, 2 channels * frames, bins]
        local, frames = (0, 1) if conv is None else (conv.shape[2], conv.shape[1] // 2)
        gates = conv.shape[0] if "net.local_gate.weight" in weights else 0
        net = SharedNet(hidden=weights["net.fc1.weight"].shape[0], layers=layers,
                        head=weights["net.fc2.weight"].shape[0], crop=weights["net.in_mean"].numel() // 2,
                        local=local, local_frames=frames, local_gates=gates)
    state = net.state_dict()
    state = {k: v for k, v in state.items() if not k.endswith("num_batches_tracked")}
    missing = [k for k in state if "net." + k not in weights and k not in weights]
    if missing:
        raise ValueError(f"{path}: no weights for {', '.join(missing[:4])}")
    net.load_state_dict({k: weights.get("net." + k, weights.get(k)).reshape(v.shape) for k, v in state.items()},
                        strict=False)
    return net
