"""The benchmark's and the trainer's pictures: a run's learning curves from its validation
log, and spectrograms of songs and their separated stems.

    python3 -m models.eval.plots LOG.tsv OUT.png      # a run's learning curves (the trainer's log)
"""
import sys

import numpy as np
from stemforge import shared

from models.eval import core


def learning_png(log_path, path):
    """Validation SDR and gap of every figure, leakage and training loss over the steps of
    the shared training, from its log."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    with open(log_path) as f:
        head = f.readline().rstrip("\n").split("\t")
        rows = [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f if line.strip()]
    rows = [r for r in rows if r.get(f"{shared.STEMS[0]}_sdr") not in (None, "nan")]
    if not rows:
        return False
    step = [int(r["step"]) for r in rows]
    fig, axes = plt.subplots(2, 2, figsize=(14, 8))
    for s in shared.STEMS:
        axes[0][0].plot(step, [float(r[f"{s}_sdr"]) for r in rows], marker=".", label=s)
        axes[0][1].plot(step, [float(r[f"{s}_gap_ratio"]) for r in rows], marker=".", label=s)
    for s in ("vocals", "bass", "drums"):
        axes[1][0].plot(step, [float(r[f"leak_{s}_db"]) for r in rows], marker=".", label=s)
    axes[1][1].semilogy(step, [float(r["train_loss"]) for r in rows], marker=".", label="all stems")
    for s in shared.MODEL_STEMS:
        axes[1][1].semilogy(step, [float(r[f"loss_{s}"]) for r in rows], label=s, lw=0.8)
    titles = ["validation SDR, median over songs (dB)", "validation gap closed (ratio-mask ceiling)",
              "leakage of a driven 'other' stem alone (dB)", "training loss since the last checkpoint"]
    for ax, t in zip(axes.flat, titles):
        ax.set_title(t, fontsize=10)
        ax.set_xlabel("step")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=70)
    plt.close(fig)
    return True


def spectrogram_png(path, title, rows):
    """rows: list of (left label, left signal, right label, right signal or None)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    ref = max(np.abs(core.stft(sig.mean(axis=1, keepdims=True))).max() for _, sig, _, _ in rows[:1])
    fig, axes = plt.subplots(len(rows), 2, figsize=(16, 2.6 * len(rows)), squeeze=False)
    for i, (l_label, l_sig, r_label, r_sig) in enumerate(rows):
        for j, (label, sig) in enumerate(((l_label, l_sig), (r_label, r_sig))):
            ax = axes[i][j]
            if sig is None:
                ax.axis("off")
                continue
            mag = np.abs(core.stft(sig.mean(axis=1, keepdims=True)))[0]
            db = 20 * np.log10(mag / ref + 1e-10)
            dur = len(sig) / core.RATE
            ax.imshow(db, origin="lower", aspect="auto", cmap="magma", vmin=-90, vmax=0,
                      extent=[0, dur, 0, core.RATE / 2000])
            ax.set_ylim(0, 20)
            ax.set_title(label, fontsize=10)
            ax.set_ylabel("kHz")
    axes[-1][0].set_xlabel("s")
    axes[-1][1].set_xlabel("s")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=70)
    plt.close(fig)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        sys.exit("usage: python3 -m models.eval.plots LOG.tsv OUT.png")
    if not learning_png(*argv):
        sys.exit(f"plots: {argv[0]} holds no validated step")
    print(argv[1])


if __name__ == "__main__":
    main()
