"""The real-singing validation at every validation of the shared training.

    res["realsing"] = validate_realsing(ema, args.data)   (train_shared.py's checkpoint)

Separates the songs of DATA/realsing/ (models/data/realsing.py: real voices sung alone over
the held-out real soundtracks) with the network as the library would (sharednet's
separate_all) and scores them with realsing.score: the median SDR of the vocals and of the
instrumental (the mixture minus the vocals estimate) and the gaps closed against both
ceilings, over all songs and per voice. The songs are read once per data root. Without
the set the figures are None and the log's columns nan.
"""
import numpy as np
import torch

from models.data import realsing
from models.train.common import STEMS
from models.train.sharednet import separate_all

LOG_COLUMNS = [f"realsing_{fig}_{k}" for fig in realsing.FIGURES for k in ("sdr", "gap_ratio")]
_loaded = {}


def validate_realsing(net, data):
    """realsing.score of the network on DATA/realsing/ (in eval mode, then back in the mode
    it was in), or None when the set has not been built."""
    if data not in _loaded:
        _loaded[data] = realsing.load(data)
    if not _loaded[data]:
        return None

    def separate(mix):
        est = separate_all(net, torch.from_numpy(np.ascontiguousarray(mix.T, dtype=np.float32)))
        return {"vocals": est[STEMS.index("vocals")].double().numpy().T}

    was = net.training
    net.eval()
    try:
        with torch.no_grad():
            return realsing.score(separate, songs_loaded=_loaded[data])
    finally:
        net.train(was)


def log_cells(result):
    """The LOG_COLUMNS figures of validate_realsing's result, as the log writes them."""
    if not result:
        return ["nan"] * len(LOG_COLUMNS)
    return [f"{result[fig][k]:.3f}" if result[fig][k] is not None else "nan"
            for fig in realsing.FIGURES for k in ("sdr", "gap_ratio")]
