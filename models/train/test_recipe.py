"""Checks of the recipes, the trainer's stop and resume, the resume weights' policy and the
export on a machine without data (needs torch).

    /usr/bin/python3 -m unittest models.train.test_recipe      (from the source tree)
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import torch
from stemforge import shared

from models import ROOT
from models.train import recipe
from models.train.common import save
from models.train.sharednet import SHIPPED, SharedNet, from_onnx, onnx_weights
from models.train.test_sharednet import small_net

RECIPES = os.path.join(ROOT, "models", "train", "recipes")


def write(d, obj):
    path = os.path.join(d, "r.json")
    with open(path, "w") as f:
        json.dump(obj, f)
    return path


def run_module(module, *args, data):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=ROOT, capture_output=True, text=True,
                          env=dict(os.environ, STEMFORGE_DATA=data, PYTHONPATH=ROOT, OMP_NUM_THREADS="2"))


class RecipeFileTest(unittest.TestCase):
    STAGE = {"name": "a", "parent": "start", "steps": 10}
    START = {"commit": "HEAD", "path": "models/train/resume"}

    def test_broken_recipes_are_refused_with_the_reason(self):
        cases = [  # (name, recipe, words of the message)
            ("no stages", {"generation": "g", "stages": []}, "at least one stage"),
            ("no generation", {"stages": [self.STAGE]}, "names its generation"),
            ("start missing", {"generation": "g", "stages": [self.STAGE]}, "recipe has none"),
            ("later parent", {"generation": "g", "start": self.START,
                              "stages": [dict(self.STAGE, parent="b"), dict(self.STAGE, name="b")]},
             "parent b is no earlier stage"),
            ("same name twice", {"generation": "g", "start": self.START, "stages": [self.STAGE, self.STAGE]},
             "a name of its own"),
            ("no end step", {"generation": "g", "start": self.START, "stages": [dict(self.STAGE, steps=0)]},
             "the step the stage ends at"),
            ("unknown data key", {"generation": "g", "start": self.START,
                                  "stages": [dict(self.STAGE, data={"p_eqq": 0.5})]}, "unknown keys p_eqq"),
            ("unknown stage key", {"generation": "g", "start": self.START, "stages": [dict(self.STAGE, lr=1)]},
             "unknown keys lr"),
            ("end rate from a parent", {"generation": "g", "start": self.START,
                                        "stages": [dict(self.STAGE, schedule={"lr_end": 1e-5})]}, "no lr_end"),
            ("network from a parent", {"generation": "g", "start": self.START,
                                       "stages": [dict(self.STAGE, network={"hidden": 16})]}, "widen to change it"),
            ("widened from nothing", {"generation": "g", "stages": [dict(self.STAGE, parent=None, widen="448/128")]},
             "only a parent's network"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, obj, words in cases:
                with self.subTest(name):
                    with self.assertRaises(recipe.RecipeError) as e:
                        recipe.load(write(d, obj))
                    self.assertIn(words, str(e.exception))

    def test_the_tenth_generation_runs_the_twenty_fifth_decay_from_the_ninth(self):
        """The stage's trainer flags are those the twenty-fifth decay ran with, from the
        ninth generation's committed average (step 124,000)."""
        tenth = recipe.load(os.path.join(RECIPES, "tenth.json"))
        self.assertEqual(tenth["start"], dict(tenth["start"], commit="d5d1cb9", path="models/train/resume", step=124000))
        (stage,) = tenth["stages"]
        args = recipe.trainer_args(stage, "INIT")
        flags = dict(zip(args[::2], args[1::2]))
        self.assertEqual(len(flags) * 2, len(args))
        ran = {"--init": "INIT", "--extend": "128000", "--extend-lr": "0.00015", "--extend-warmup": "300",
               "--p-eq": "0.5", "--p-only-other": "0.45", "--songs": "500:7000", "--seed": "16",
               "--validate-minutes": "40"}
        self.assertEqual({k: flags[k] for k in ran}, ran)
        self.assertTrue(stage["milestone"])

    def test_every_committed_recipe_loads_and_chains(self):
        for name in sorted(os.listdir(RECIPES)):
            with self.subTest(name):
                r = recipe.load(os.path.join(RECIPES, name))
                self.assertEqual(name, f"{r['generation']}.json")
                ends = [s["steps"] for s in r["stages"]]
                self.assertEqual(ends, sorted(ends))
                self.assertGreater(ends[0], r["start"]["step"])

    def test_a_stage_from_nothing_or_widened_sets_its_own_schedule(self):
        fresh = recipe.trainer_args({"name": "a", "steps": 60000, "schedule": {"lr": 1e-3, "warmup": 300}}, None)
        self.assertEqual(fresh, ["--init", "none", "--steps", "60000", "--lr", "0.001", "--warmup", "300"])
        wide = recipe.trainer_args({"name": "w", "parent": "start", "steps": 140000, "widen": "448/128",
                                    "schedule": {"lr": 3e-4}, "seed": 20}, "P")
        self.assertEqual(wide, ["--init", "P", "--extend", "140000", "--extend-lr", "0.0003", "--widen", "448/128",
                                "--seed", "20"])

    def test_the_start_comes_from_git_and_a_missing_commit_says_so(self):
        with tempfile.TemporaryDirectory() as d:
            dest = os.path.join(d, "start")
            recipe.git_folder("HEAD", "models/train/resume", dest)
            committed = subprocess.run(["git", "-C", ROOT, "ls-tree", "--name-only", "HEAD", "models/train/resume/"],
                                       capture_output=True, text=True, check=True).stdout.split()
            self.assertEqual(sorted(os.listdir(dest)), sorted(os.path.basename(f) for f in committed))
            with self.assertRaises(recipe.RecipeError) as e:
                recipe.git_folder("0000000", "models/train/resume", os.path.join(d, "none"))
            self.assertIn("git fetch --unshallow", str(e.exception))


class TrainerDefaultsTest(unittest.TestCase):
    def test_a_first_run_builds_the_shipped_network(self):
        """Without committed weights the trainer's defaults are the shipped network's, the
        one models/train/resume/ holds."""
        committed = from_onnx(os.path.join(ROOT, "models", "train", "resume", "umxl_vocals.onnx"))
        self.assertEqual(committed.config(), SharedNet.from_config(SHIPPED).config())


def toy_data(root):
    subprocess.run([sys.executable, "-m", "models.train.toy_songs", root, "--songs", "2", "--seconds", "4"],
                   cwd=ROOT, check=True, env=dict(os.environ, PYTHONPATH=ROOT))


class StopAndResumeTest(unittest.TestCase):
    def test_max_steps_stops_with_a_checkpoint_and_the_next_run_goes_on(self):
        """A run stopped by --max-steps leaves last.pt at that step and no validated copy; the
        same command goes on from there and, at the schedule's end, validates its average."""
        with tempfile.TemporaryDirectory() as d:
            data, ckpt = os.path.join(d, "data"), os.path.join(d, "ckpt")
            toy_data(data)
            cmd = ["--ckpt-dir", ckpt, "--init", "none", "--data", data, "--steps", "5",
                   "--warmup", "2", "--hidden", "16", "--head", "8", "--layers", "1", "--local", "3",
                   "--local-gates", "8", "--batch", "2", "--workers", "1", "--threads", "2", "--valid-songs", "1",
                   "--leak-songs", "0", "--log", os.path.join(d, "log.tsv"), "--max-steps", "3"]
            steps = []
            for _ in range(2):
                run = run_module("models.train.train_shared", *cmd, data=data)
                self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                steps.append(torch.load(os.path.join(ckpt, "last.pt"))["step"])
                if len(steps) == 1:
                    self.assertFalse(any(n.startswith("ema-") for n in os.listdir(ckpt)))
            self.assertEqual(steps, [3, 5])
            self.assertIn("resumed at step 3", run.stdout)
            self.assertTrue(torch.load(os.path.join(ckpt, "ema-5.pt"))["valid"])
            os.remove(os.path.join(ckpt, "ema-5.pt"))  # as if stopped before the final validation
            run = run_module("models.train.train_shared", *cmd, data=data)
            self.assertEqual(run.returncode, 0, run.stderr[-2000:])
            self.assertTrue(torch.load(os.path.join(ckpt, "ema-5.pt"))["valid"])
            self.assertEqual(torch.load(os.path.join(ckpt, "last.pt"))["step"], 5)
            self.assertEqual(torch.load(os.path.join(ckpt, "last.pt"))["config"]["local_gates"], 8)


    def test_a_run_from_a_committed_start_keeps_its_own_log(self):
        """The start's schedule names the log its own training wrote (in the tree); a run
        from it writes beside its checkpoints unless told otherwise."""
        with tempfile.TemporaryDirectory() as d:
            data, ckpt = os.path.join(d, "data"), os.path.join(d, "ckpt")
            toy_data(data)
            theirs = os.path.join("models", "train", "log", "a-parent-run.tsv")
            start = float_start(d, {"log": theirs})
            run = run_module("models.train.train_shared", "--ckpt-dir", ckpt, "--init", start, "--data", data,
                             "--extend", "9", "--extend-warmup", "1", "--batch", "2", "--workers", "1",
                             "--valid-songs", "1", "--leak-songs", "0", data=data)
            self.assertEqual(run.returncode, 0, run.stderr[-2000:])
            self.assertFalse(os.path.exists(os.path.join(ROOT, theirs)))
            with open(os.path.join(ckpt, "validation.tsv")) as f:
                self.assertEqual(len(f.read().splitlines()), 2)  # the header and step 9's line


def float_start(d, schedule=None, net=None, valid=True):
    """A folder holding a small network's float stem file, as models/train/resume/ holds one,
    exported from a kept average of step 7 (its schedule ended there)."""
    net = net or small_net(local=3, local_gates=8)
    state = {"ema": net.state_dict(), "step": 7, "config": net.config(), "train_seconds": 1.0,
             "schedule": dict({"steps": 7, "lr": 1e-3, "lr_end": 2e-5, "warmup": 2, "ema": 0.9995}, **(schedule or {}))}
    if valid:
        state["valid"] = {"mean_gap": 0.5}
    average, folder = os.path.join(d, "ema-7.pt"), os.path.join(d, "start")
    save(average, state)
    recipe.publish_resume(average, folder, ["--build-dir", os.path.join(d, "build")])
    return folder


class RecipeRunTest(unittest.TestCase):
    def test_a_recipe_stops_resumes_chains_its_stages_and_publishes_its_milestone_once(self):
        """A small network from nothing, then a stage from its final average: stopped by
        --steps, the same command goes on and ends both; the milestone's validated average
        becomes the resume weights, and a second call finds them unchanged."""
        tiny = {"hidden": 16, "layers": 1, "head": 8, "local": 3, "local_gates": 8}
        with tempfile.TemporaryDirectory() as d:
            data, work, resume = (os.path.join(d, n) for n in ("data", "work", "resume"))
            toy_data(data)
            path = write(d, {"generation": "toy", "stages": [
                {"name": "a", "steps": 4, "network": tiny, "schedule": {"lr": 1e-3, "warmup": 2},
                 "data": {"batch": 2}},
                {"name": "b", "parent": "a", "steps": 6, "schedule": {"lr": 5e-4, "warmup": 1},
                 "data": {"batch": 2}, "seed": 3, "milestone": True}]})
            cmd = [path, "--work", work, "--data", data, "--publish", "--resume-dir", resume]
            runs = []
            for extra in (["--steps", "2"], [], []):
                runs.append(run_module("models.train.recipe", *cmd, *extra, data=data))
                self.assertEqual(runs[-1].returncode, 0, runs[-1].stdout[-2000:] + runs[-1].stderr[-2000:])
                if len(runs) == 1:
                    self.assertIn("stage a stopped at step 2 of 4", runs[0].stdout)
                    self.assertFalse(os.path.exists(resume))
            self.assertIn("resume weights published", runs[1].stdout)
            self.assertIn("resume weights unchanged", runs[2].stdout)
            self.assertNotIn("train_shared", runs[2].stdout)  # nothing left to train
            _, meta = onnx_weights(os.path.join(resume, "umxl_vocals.onnx"))
            self.assertEqual(json.loads(meta["stemforge.step"]), 6)
            self.assertEqual(torch.load(os.path.join(work, "b", "last.pt"))["schedule"]["extends"]["steps"], 4)
            self.assertTrue(os.path.exists(os.path.join(work, "b", "learning.png")))


    def test_a_start_that_is_not_there_or_cannot_be_trained_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data")
            toy_data(data)
            cases = [(os.path.join(d, "nowhere"), "no "), (os.path.join(ROOT, "models"), "holds 8-bit weights")]
            for init, words in cases:
                with self.subTest(init):
                    run = run_module("models.train.train_shared", "--ckpt-dir", os.path.join(d, "ckpt"), "--init",
                                     init, "--data", data, "--batch", "2", "--workers", "1", data=data)
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(words, run.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "ckpt", "last.pt")))


class ResumeWeightsTest(unittest.TestCase):
    def test_only_a_validated_average_that_moved_is_published(self):
        net = small_net(local=3, local_gates=8)
        state = {"ema": net.state_dict(), "step": 7, "config": net.config(), "train_seconds": 1.0,
                 "schedule": {"steps": 7, "lr": 1e-3, "lr_end": 2e-5, "warmup": 2, "ema": 0.9995}}
        with tempfile.TemporaryDirectory() as d:
            resume, average = os.path.join(d, "resume"), os.path.join(d, "ema-7.pt")
            build = ["--build-dir", os.path.join(d, "build")]
            save(average, state)
            with self.assertRaises(recipe.RecipeError):  # never validated
                recipe.publish_resume(average, resume, build)
            self.assertFalse(os.path.exists(resume))
            save(average, dict(state, valid={"mean_gap": 0.5}))
            self.assertEqual(recipe.publish_resume(average, resume, build), "published")
            files = {n: os.path.getmtime(os.path.join(resume, n)) for n in os.listdir(resume)}
            self.assertEqual(recipe.publish_resume(average, resume, build), "unchanged")
            self.assertEqual({n: os.path.getmtime(os.path.join(resume, n)) for n in os.listdir(resume)}, files)
            with torch.no_grad():
                net.fc3.bias[0] += 1e-3
            save(average, dict(state, ema=net.state_dict(), valid={"mean_gap": 0.5}))
            self.assertEqual(recipe.publish_resume(average, resume, build), "published")
            _, meta = onnx_weights(os.path.join(resume, "umxl_vocals.onnx"))
            self.assertEqual(json.loads(meta["stemforge.weights"]), "float32")
            self.assertFalse(any(n.endswith(".tmp") for n in os.listdir(resume)))


class ExportWithoutDataTest(unittest.TestCase):
    def test_the_committed_average_exports_and_passes_its_checks_without_data(self):
        """On a machine with no rendered song the 8-bit check runs on a chunk made here and
        passes; while the committed average is the shipped set's, the files are the shipped
        ones, byte for byte."""
        source = os.path.join(ROOT, "models", "train", "resume", "umxl_vocals.onnx")
        with tempfile.TemporaryDirectory() as d:
            out, empty = os.path.join(d, "models"), os.path.join(d, "data")
            os.makedirs(empty)
            os.makedirs(out)
            joint = os.path.join(out, shared.JOINT_MODEL_FILE)
            with open(joint, "wb") as f:  # an earlier export's joint file: the library would run it
                f.write(b"another network")
            run = run_module("models.train.export", "--shared", "--which", source, "--out-dir", out,
                             "--build-dir", os.path.join(d, "build"), "--data", empty, data=empty)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr[-2000:])
            self.assertEqual(run.stdout.count(" ok\n"), len(shared.MODEL_STEMS), run.stdout)
            self.assertFalse(os.path.exists(joint))
            self.assertEqual(sorted(shared.read_models_version(out)["sha256"]), sorted(shared.MODEL_FILES))
            # the joint file, written after them, joins the set's VERSION under the same name
            name = shared.read_models_version(out)["name"]
            run = run_module("models.train.export_joint", "--which", source, "--out-dir", out, "--no-check",
                             data=empty)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr[-2000:])
            found = shared.read_models_version(out)
            self.assertEqual(found["name"], name)
            self.assertEqual(found["sha256"].get(shared.JOINT_MODEL_FILE), shared.file_sha256(joint))
            self.assertEqual(sorted(os.listdir(out)), sorted(shared.MODEL_FILES + (shared.JOINT_MODEL_FILE, "VERSION")))
            _, ours = onnx_weights(source)
            _, shipped = onnx_weights(os.path.join(ROOT, "models", "umxl_vocals.onnx"))
            if ours["stemforge.step"] != shipped["stemforge.step"]:
                self.skipTest("the committed average is not the shipped set's")
            for stem in shared.MODEL_STEMS:
                name = f"umxl_{stem}.onnx"
                digests = [hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
                           for folder in (out, os.path.join(ROOT, "models"))]
                self.assertEqual(digests[0], digests[1], name)


if __name__ == "__main__":
    unittest.main()
