"""Checks of the shared four-stem network, its per-stem files and its loss (needs torch).

    /usr/bin/python3 -m unittest models.train.test_sharednet      (from the source tree)
"""
import argparse
import os
import subprocess
import tempfile
import unittest
from unittest import mock

import numpy as np
import onnx
import torch

from models.train import export
from models.train.batches import JointBatcher, dynamics, eq_gains
from models.train.quantize import quantize
from models.train.ship_rule import conditions
from models.train.sharednet import SharedNet, StemView, from_onnx, widen
from models.train.common import BINS, FRAMES, STEMS
from models.train.train_shared import (FIGURES, STEM_FLOOR, extended, item_shares, joint_loss, learning_rate, validate,
                          validate_real)


def small_net(seed=3, layers=1, local=0, local_frames=1, local_gates=0):
    torch.manual_seed(seed)
    net = SharedNet(hidden=16, layers=layers, head=8, crop=40, local=local, local_frames=local_frames,
                    local_gates=local_gates).eval()
    with torch.no_grad():
        net.fc3.weight.mul_(40.0)  # masks far from a quarter each
        for bn in (net.bn1, net.bn2):
            bn.running_mean.normal_()
            bn.running_var.uniform_(0.5, 2.0)
        if local:
            net.local_conv.weight.normal_()
            net.local_conv.bias.normal_()
        if local_gates:
            net.local_gate.weight.normal_()
    return net


class SharedNetTest(unittest.TestCase):
    def setUp(self):
        self.net = small_net(local=5, local_frames=3)  # with the local path: every file must carry it too
        self.x = torch.rand(1, 2, BINS, FRAMES) * 3

    def test_stem_files_add_up_to_the_mixture(self):
        for net in (self.net, small_net(local=5, local_gates=12)):
            with torch.no_grad():
                outs = [StemView(net, s).eval()(self.x) for s in STEMS]
                masks = net(self.x)
            for k, out in enumerate(outs):
                self.assertLess(float((out - masks[:, k] * self.x).abs().max()), 1e-5, STEMS[k])
            self.assertLess(float((sum(outs) - self.x).abs().max()), 1e-5)

    def test_the_local_path_reads_its_frame_and_the_ones_on_either_side(self):
        net = small_net(local=3, local_frames=3)
        frames = torch.zeros(1, 7, 2, BINS)
        frames[0, 3, 1, 100] = 1.0  # one bin of one channel in frame 3
        with torch.no_grad():
            out = net.local_logits(frames, None).reshape(7, -1, BINS) - net.local_conv.bias.reshape(1, -1, 1)
        self.assertEqual(out.abs().sum((1, 2)).nonzero().flatten().tolist(), [2, 3, 4])
        # frame 2 hears frame 3 through the weights of the frame after its own (channels 4, 5)
        w = net.local_conv.weight
        self.assertTrue(torch.allclose(out[2, :, 100], w[:, 5, 1]))
        self.assertTrue(torch.allclose(out[4, :, 101], w[:, 1, 0]))

    def test_exported_file_holds_the_whole_network(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "umxl_bass.onnx")
            for net in (small_net(local=3, local_gates=10), self.net):  # the ungated file stays for what follows
                torch.onnx.export(StemView(net, "bass").eval(), self.x, path, input_names=["spectrogram"],
                                  output_names=["magnitudes"], opset_version=17, do_constant_folding=False)
                back = from_onnx(path).eval()
                with torch.no_grad():
                    self.assertTrue(torch.equal(back(self.x), net(self.x)))
                self.assertEqual(back.config(), net.config())
            # Kept in parts beside the graph, the weights read back the same, in torch and in
            # ONNX Runtime; written again in fewer parts, the old ones beyond them go.
            whole = os.path.getsize(path)
            largest = max(len(t.raw_data) for t in onnx.load(path).graph.initializer)
            for part_bytes, n in ((largest, None), (1 << 20, 1)):
                with mock.patch.object(export, "PART_BYTES", part_bytes):
                    export.write_in_parts(path)
                got = export.parts(path)
                self.assertEqual(len(got), n or len(got))
                self.assertTrue(all(os.path.getsize(q) <= part_bytes for q in got))
                self.assertGreater(len(got), 1 if n is None else 0)
                self.assertLess(os.path.getsize(path), whole / 4)
                self.assertEqual(sorted(os.listdir(d)), sorted(os.path.basename(q) for q in [path] + got))
                back = from_onnx(path).eval()
                with torch.no_grad():
                    self.assertTrue(torch.equal(back(self.x), self.net(self.x)))
            self.x.numpy().astype("<f4").tofile(os.path.join(d, "in.f32"))
            run = subprocess.run([export.build_checker(tempfile.mkdtemp(dir=d)), path, os.path.join(d, "in.f32"),
                                  os.path.join(d, "out.f32"), "1"], capture_output=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            got = np.fromfile(os.path.join(d, "out.f32"), dtype="<f4")
        with torch.no_grad():
            ref = StemView(self.net, "bass").eval()(self.x).numpy().reshape(-1)
        self.assertLess(float(np.abs(got - ref).max()), 1e-4 * float(np.abs(ref).max()))

    def test_a_widened_network_computes_the_same_and_its_new_units_learn(self):
        # a local path kept, or one added, over one frame or three; gates added to a path, or kept
        for net, local, frames, gates in ((small_net(seed=5, layers=2, local=3, local_frames=3), None, None, None),
                                          (small_net(seed=5, layers=2), 5, None, None),
                                          (small_net(seed=5, layers=2), 5, 3, None),
                                          (small_net(seed=5, layers=2, local=3, local_frames=3), None, None, 12),
                                          (small_net(seed=5, layers=2, local=3, local_gates=10), None, None, None)):
            wide = widen(net, 24, 12, local=local, local_frames=frames, local_gates=gates).eval()
            self.assertEqual(wide.config(), dict(net.config(), hidden=24, head=12, local=local or net.local,
                                                 local_frames=frames or net.local_frames,
                                                 local_gates=gates or net.local_gates))
            with torch.no_grad():
                self.assertLess(float((wide(self.x) - net(self.x)).abs().max()), 1e-5)
            wide(self.x)[:, 0].sum().backward()
            self.assertGreater(float(wide.fc3.weight.grad[:, 8:].abs().max()), 0.0)
            self.assertGreater(float(wide.fc2.weight.grad[:, 16:24].abs().max()), 0.0)
            self.assertGreater(float(wide.local_conv.weight.grad.abs().max()), 0.0)
            if wide.local_gates:  # every gate learns, the new features' too
                self.assertGreater(float(wide.local_gate.weight.grad.reshape(8, wide.local_gates, -1)
                                         .abs().amax((0, 2)).min()), 0.0)
            with self.assertRaises(ValueError):
                widen(net, 12)
        for local, frames, gates in ((5, None, None), (3, 3, None), (None, None, 4)):
            with self.assertRaises(ValueError):
                widen(small_net(local=3, local_gates=10), 16, 8, local=local, local_frames=frames, local_gates=gates)


class EightBitTest(unittest.TestCase):
    def test_eight_bit_file_runs_in_onnx_runtime_close_to_the_float_network(self):
        torch.manual_seed(7)
        net = SharedNet(hidden=32, layers=2, head=16, crop=300).eval()
        x = torch.rand(1, 2, BINS, FRAMES) * 3
        view = StemView(net, "other").eval()
        with tempfile.TemporaryDirectory() as d:
            folded, path = os.path.join(d, "float.onnx"), os.path.join(d, "umxl_other.onnx")
            export.export(view, folded, fold=True)
            self.assertEqual(quantize(folded, path), 2 + 2 + 1)  # fc1, two LSTM layers, fc2, the differences
            self.assertLess(os.path.getsize(path), 0.4 * os.path.getsize(folded))
            x.numpy().astype("<f4").tofile(os.path.join(d, "in.f32"))
            subprocess.run([export.build_checker(d), path, os.path.join(d, "in.f32"), os.path.join(d, "out.f32"), "1"],
                           check=True, capture_output=True)
            got = np.fromfile(os.path.join(d, "out.f32"), dtype="<f4")
        with torch.no_grad():
            ref = view(x).numpy().reshape(-1)
        error_db = 10 * np.log10(np.sum((got - ref) ** 2) / np.sum(ref ** 2))
        self.assertLess(error_db, export.MAX_ERROR_DB)


class LossTest(unittest.TestCase):
    def test_real_accompaniment_scores_vocals_and_the_sum_of_the_rest(self):
        torch.manual_seed(0)
        masks = torch.softmax(torch.randn(3, 4, 2, 5, 3), 1)
        mix, target = torch.rand(3, 2, 5, 3), torch.rand(3, 4, 2, 5, 3)
        real = torch.tensor([False, True, False])
        loss, per_stem = joint_loss(masks, mix, target, real)
        est = masks * mix[:, None]
        energy = (mix ** 2).sum((1, 2, 3)) + 1e-6
        rows = [((est[0] - target[0]) ** 2).sum() / energy[0],
                (((est[1, 0] - target[1, 0]) ** 2).sum() + ((est[1, 1:].sum(0) - target[1, 1]) ** 2).sum()) / energy[1],
                ((est[2] - target[2]) ** 2).sum() / energy[2]]
        self.assertAlmostEqual(float(loss), float(sum(rows) / 3), places=5)
        self.assertEqual(per_stem.shape, (4,))
        # Counting the instrumental adds, for the rendered items, the error of the mixture
        # minus the vocals estimate against the mixture minus the vocals target.
        with_inst, same = joint_loss(masks, mix, target, real, instrumental=True)
        inst = [(((mix[i] - est[i, 0]) - (mix[i] - target[i, 0])) ** 2).sum() / energy[i] for i in (0, 2)]
        self.assertAlmostEqual(float(with_inst), float((sum(rows) + sum(inst)) / 3), places=5)
        self.assertTrue(torch.equal(same, per_stem))

    def test_stem_scale_weighs_each_error_by_its_own_target(self):
        # A quiet stem's error counts as much as a loud one's of the same signal-to-error
        # ratio; a silent stem is scaled by the floor share of the mixture.
        torch.manual_seed(2)
        masks = torch.softmax(torch.randn(2, 4, 2, 5, 3), 1)
        mix, target = torch.rand(2, 2, 5, 3), torch.rand(2, 4, 2, 5, 3)
        target[1, 3] = 0.0
        real = torch.tensor([False, False])
        loss, _ = joint_loss(masks, mix, target, real, instrumental=True, scale="stem")
        est = masks * mix[:, None]
        floor = STEM_FLOOR * ((mix ** 2).sum((1, 2, 3)) + 1e-6)
        rows = [sum(((est[i, k] - target[i, k]) ** 2).sum() / ((target[i, k] ** 2).sum() + floor[i]) for k in range(4))
                + ((est[i, 0] - target[i, 0]) ** 2).sum() / (((mix[i] - target[i, 0]) ** 2).sum() + floor[i])
                for i in range(2)]
        self.assertAlmostEqual(float(loss), float(sum(rows) / 2), places=5)

    def test_batch_scale_is_the_whole_error_over_the_whole_energy(self):
        # Beside a loud item a quiet one hardly counts, however large its relative error,
        # as a quiet passage hardly moves a whole song's SDR.
        torch.manual_seed(3)
        masks = torch.softmax(torch.randn(2, 4, 2, 5, 3), 1)
        mix, target = torch.rand(2, 2, 5, 3), torch.rand(2, 4, 2, 5, 3)
        mix[1], target[1] = mix[1] * 0.01, target[1] * 0.05
        real = torch.tensor([False, False])
        loss, _ = joint_loss(masks, mix, target, real, instrumental=True, scale="batch")
        est = masks * mix[:, None]
        err = ((est - target) ** 2).sum() + ((est[:, 0] - target[:, 0]) ** 2).sum()
        self.assertAlmostEqual(float(loss), float(err / ((mix ** 2).sum() + 2e-6)), places=5)
        loud, _ = joint_loss(masks[:1], mix[:1], target[:1], real[:1], instrumental=True)
        both, _ = joint_loss(masks, mix, target, real, instrumental=True)
        self.assertAlmostEqual(float(loss), float(loud), delta=0.01 * float(loud))
        self.assertGreater(float(both), 2 * float(loud))

    def test_validation_leaves_the_network_as_it_was(self):
        # The trainer validates its running average in place and keeps it afterwards: a
        # batch norm left in train mode would move its statistics on every validation song.
        torch.manual_seed(1)
        stems = torch.rand(4, 2, 3 * 4096) - 0.5
        valid = [("song", stems, True)]
        refs = {"song": {fig: {"mix": 0.0, "ratio": 10.0, "psa": 12.0} for fig in FIGURES}}
        net = small_net()
        for mode in (True, False):
            with self.subTest(train_mode=mode):
                net.train(mode)
                before = {k: v.clone() for k, v in net.state_dict().items()}
                validate(net, valid, refs, leak_songs=1)
                validate_real(net, [(stems[0], stems[1])])
                self.assertEqual(net.training, mode)
                for k, v in net.state_dict().items():
                    self.assertTrue(torch.equal(v, before[k]), k)

    def test_schedule_is_one_curve(self):
        sched = {"steps": 1000, "lr": 1e-3, "lr_end": 1e-5, "warmup": 10, "ema": 0.99}
        rates = [learning_rate(sched, s) for s in range(1000)]
        self.assertAlmostEqual(rates[9], 1e-3, places=6)
        self.assertTrue(all(a >= b for a, b in zip(rates[10:], rates[11:])), "the decay never rises again")
        self.assertAlmostEqual(learning_rate(sched, 1000), 1e-5, places=9)
        again = dict(sched, rewarm_from=500)
        self.assertLess(learning_rate(again, 500), rates[500] / 5)
        self.assertAlmostEqual(learning_rate(again, 520), rates[520], places=9)
        more = extended(sched, 1000, 1500, 2e-4, 10)
        self.assertLess(learning_rate(more, 1000), 2e-4 / 5)
        self.assertAlmostEqual(learning_rate(more, 1009), 2e-4, places=9)
        tail = [learning_rate(more, s) for s in range(1010, 1501)]
        self.assertTrue(all(a >= b for a, b in zip(tail, tail[1:])))
        self.assertAlmostEqual(tail[-1], 1e-5, places=9)

    def test_item_shares_outlive_a_restart(self):
        def flags(**given):
            return argparse.Namespace(**dict({"p_eq": None, "p_only_other": None}, **given))
        sched = {"steps": 1000}
        with mock.patch("builtins.print"):
            changed = item_shares(sched, flags(p_only_other=0.3, p_eq=0.5), step=10)
            resumed = item_shares(changed, flags(), step=20)
            back = item_shares(resumed, flags(p_only_other=0.1), step=30)
        self.assertEqual(sched, {"steps": 1000}, "the given schedule stays as it was")
        self.assertEqual((resumed["p_only_other"], resumed["p_eq"]), (0.3, 0.5))
        self.assertEqual((back["p_only_other"], back["p_eq"]), (0.1, 0.5))


class NoiseSong:
    """A song of four stems of noise, each with a spectral slope of its own."""

    def __init__(self, seed, n=200000):
        rng = np.random.default_rng(seed)
        self.n = n
        white = rng.standard_normal((4, 2, n)).astype(np.float32) * 0.05
        self.stems = {s: np.cumsum(white[i], -1) * 0.05 if s == "bass" else white[i] for i, s in enumerate(STEMS)}

    def read(self, name, start, length):
        return self.stems[name][:, start:start + length].copy()


class EqualiserTest(unittest.TestCase):
    def test_gains_are_bounded_and_smooth(self):
        g = 20 * np.log10(eq_gains(np.random.default_rng(5), 200))
        self.assertLessEqual(np.abs(g).max(), 12.0 + 1e-4)
        self.assertGreater(g.std(0).mean(), 2.0)  # they do differ
        self.assertLess(np.abs(np.diff(g[:, 50:], axis=1)).max(), 0.5)  # no notch between neighbour bins

    def test_equalised_items_keep_their_level_and_consistent_targets(self):
        songs = [NoiseSong(i) for i in range(3)]
        # the same seed draws the same items; only the equalisers differ
        (mix, _, real), (mix_eq, target_eq, _) = (JointBatcher(songs, seed=7, batch=4, p_eq=p).make()
                                                  for p in (0.0, 1.0))
        self.assertFalse(bool(real.any()))
        np.testing.assert_allclose((mix_eq ** 2).sum((1, 2, 3)), (mix ** 2).sum((1, 2, 3)), rtol=1e-3)
        self.assertGreater(float((mix_eq - mix).abs().max()), 0.01 * float(mix.abs().max()))
        self.assertTrue(bool((target_eq >= 0).all()))
        self.assertTrue(bool((target_eq <= mix_eq.unsqueeze(1) * (1 + 1e-5) + 1e-6).all()))


class DrumBusTest(unittest.TestCase):
    def test_reshapes_the_hits_at_the_level_they_came_in(self):
        n = 44100
        hits = np.exp(-(np.arange(n) % 11025) / 800.0)  # four decaying hits
        x = (np.random.default_rng(3).standard_normal((2, n)) * hits * 0.5).astype(np.float32)
        for seed in range(6):
            y = dynamics(np.random.default_rng(seed), x)
            self.assertEqual((y.shape, y.dtype), (x.shape, np.float32))
            self.assertTrue(np.isfinite(y).all())
            self.assertAlmostEqual(float(np.sqrt((y ** 2).mean())), float(np.sqrt((x ** 2).mean())), places=4)
            rest = y - x * ((x * y).sum() / (x * x).sum())  # what no plain gain would give
            self.assertGreater(float((rest ** 2).sum() / (y ** 2).sum()), 1e-3)
        silent = np.zeros((2, 1000), np.float32)
        self.assertFalse(dynamics(np.random.default_rng(0), silent).any())


class BuildingThreadsTest(unittest.TestCase):
    def test_a_failed_read_reaches_the_trainer(self):
        """A song that cannot be read ends the run with its error: a building thread that died
        quietly would leave the trainer waiting for ever once the others had gone too."""
        class Broken(NoiseSong):
            def read(self, name, start, length):
                raise OSError("train_00042/vocals.flac: cannot read")
        batcher = JointBatcher([Broken(0)], seed=1, batch=2)
        batcher.start(workers=2)
        try:
            with self.assertRaisesRegex(OSError, "train_00042"):
                batcher.next()
        finally:
            batcher.stop()


class SongRangeTest(unittest.TestCase):
    def test_one_or_several_ranges_keep_the_songs_inside(self):
        from types import SimpleNamespace
        from models.train.train_shared import kept_songs, song_range
        songs = [SimpleNamespace(name=f"train_{i:05d}") for i in (499, 500, 6999, 7000, 7400, 7799, 7800)]
        names = lambda span: [int(s.name[-5:]) for s in kept_songs(songs, span)]
        self.assertEqual(names([500, 7000]), [500, 6999])  # a schedule written before several ranges
        self.assertEqual(names(song_range("500:7000,7400:7800")), [500, 6999, 7400, 7799])
        self.assertEqual(names(None), [499, 500, 6999, 7000, 7400, 7799, 7800])
        for bad in ("7000:500", "500", "a:b", "500:7000,"):
            with self.assertRaises(SystemExit, msg=bad):
                song_range(bad)


class ShipRuleTest(unittest.TestCase):
    def test_each_condition_can_hold_new_models_back(self):
        def quality(gap, leak, paired=None, tracks=(-17.3, -19.2, -25.5, -27.4), sung=(0.42, 0.58)):
            q = {"per_song": [{"id": f"valid_{i:05d}"} for i in range(60)],
                 "summary": {f: {"gap_closed": {"sdr": gap}} for f in FIGURES},
                 "real": {"median_leakage_db": {"vocals": leak},
                          "songs": [{"song": f"track{k}", "leakage_db": {"vocals": v}} for k, v in enumerate(tracks)]},
                 "realsing": {"vocals": {"gap_ratio": sung[0]}, "instrumental": {"gap_ratio": sung[1]}}}
            if paired:
                q["against"] = {"paired": {f: {"median_db": d, "improved": n, "songs": 60}
                                           for f, (d, n) in paired.items()}}
            return q
        shipped = quality(0.636, -10.3)
        good = {"gap": 0.65, "leak": -11.0, "paired": {"vocals": (0.1, 35), "instrumental": (1.9, 59)}}
        cases = [({}, True), ({"gap": 0.636}, False), ({"leak": -10.2}, False),
                 ({"paired": {"vocals": (-0.01, 35), "instrumental": (1.9, 59)}}, False),
                 ({"paired": {"vocals": (0.1, 30), "instrumental": (1.9, 59)}}, False),
                 ({"paired": {"vocals": (0.1, 35), "instrumental": (0.0, 59)}}, False)]
        for change, ships in cases:
            with self.subTest(change):
                results = conditions(quality(**dict(good, **change)), shipped, rule="tenth")
                self.assertEqual(all(holds for _, holds in results), ships)
                self.assertEqual(sum(not holds for _, holds in results), 0 if ships else 1)
        with self.assertRaises(SystemExit):
            conditions(quality(0.65, -11.0), shipped, rule="tenth")  # not scored against the shipped models
        # the real guitar judged stretch by stretch: a drift fails; through the library the mean of the
        # tracks may rise by 1 dB and one track by 3 dB, whatever the median does
        cases = [({}, {"more": 40}, True), ({"leak": -5.0, "tracks": (-14.5, -19.2, -25.5, -27.4)}, {"more": 40}, True),
                 ({"tracks": (-14.2, -19.2, -25.5, -27.4)}, {"more": 40}, False),
                 ({"tracks": (-16.3, -18.2, -24.5, -26.2)}, {"more": 40}, False),
                 ({"tracks": (-15.3, -20.2, -26.5, -28.4)}, {"more": 40}, True),
                 ({}, {"more": 47}, True), ({}, {"more": 48}, False), ({}, {"more": 71}, False)]
        for change, stretches, ships in cases:
            with self.subTest(change, **stretches):
                results = conditions(quality(**dict(good, **change)), shipped, guitar=dict(stretches, stretches=79),
                                     rule="tenth")
                self.assertEqual(sum(not holds for _, holds in results), 0 if ships else 1)
        with self.assertRaises(SystemExit):  # scored on other tracks
            conditions(quality(**dict(good, tracks=(-17.3, -19.2, -25.5))), shipped, guitar={"more": 40, "stretches": 79},
                       rule="tenth")
        # the eleventh generation's rule: no figure's paired median below 0, real singing better, the
        # guitar as before, and the runtime budget
        level = {f: (0.0, 30) for f in FIGURES}
        cost = {"five": [0.7, 0.72, 2.3], "two": [1.7, 1.69, 1.65], "stem_mb": 21.7, "joint_mb": 22.2, "peak_mib": 399}
        good = {"gap": 0.60, "leak": -11.0, "paired": level, "sung": (0.43, 0.58)}
        cases = [({}, {}, {}, True), ({"gap": 0.5}, {}, {}, True),
                 ({"paired": dict(level, bass=(-0.01, 29))}, {}, {}, False),
                 ({"sung": (0.42, 0.60)}, {}, {}, False), ({"sung": (0.50, 0.579)}, {}, {}, False),
                 ({"tracks": (-14.2, -19.2, -25.5, -27.4)}, {}, {}, False), ({}, {"more": 48}, {}, False),
                 ({}, {}, {"five": [2.1, 2.2, 1.0]}, False), ({}, {}, {"two": [3.1, 3.0, 3.2]}, False),
                 ({}, {}, {"joint_mb": 24.1}, False), ({}, {}, {"joint_mb": None}, True),
                 ({}, {}, {"peak_mib": 601}, False), ({}, {}, {"peak_mib": None}, False)]
        for change, stretches, spent, ships in cases:
            with self.subTest(eleventh=change, **stretches, **{k: str(v) for k, v in spent.items()}):
                results = conditions(quality(**dict(good, **change)), shipped, rule="eleventh",
                                     guitar=dict({"more": 40, "stretches": 79}, **stretches), budget=dict(cost, **spent))
                self.assertEqual(sum(not holds for _, holds in results), 0 if ships else 1, results)
        with self.assertRaises(SystemExit):  # the real singing left out
            conditions(dict(quality(**good), realsing=None), shipped, rule="eleventh",
                       guitar={"more": 40, "stretches": 79}, budget=cost)
        # the same network stored another way: it may lose a little, no more
        level = {f: (-0.01, 28) for f in FIGURES}
        cases = [({}, True), ({"gap": 0.632}, True), ({"gap": 0.630}, False), ({"leak": -9.7}, False),
                 ({"paired": dict(level, drums=(-0.06, 20))}, False)]
        for change, ships in cases:
            with self.subTest(same_network=change):
                results = conditions(quality(**dict({"gap": 0.636, "leak": -10.3, "paired": level}, **change)),
                                     shipped, same_network=True)
                self.assertEqual(sum(not holds for _, holds in results), 0 if ships else 1)


if __name__ == "__main__":
    unittest.main()
