"""Runs a generation's recipe: its stages of training, each from its parent, resumably.

    python3 -m models.train.recipe models/train/recipes/tenth.json [--steps N] [--threads 2]
                                   [--work DIR] [--data ROOT] [--publish]

A recipe (models/train/recipes/<generation>.json) names where it starts and its stages:

    {"generation": "tenth", "start": {"commit": "d5d1cb9", "path": "models/train/resume", "step": 124000},
     "stages": [{"name": "decay25", "parent": "start", "steps": 128000,
                 "schedule": {"lr": 1.5e-4, "warmup": 300}, "seed": 16,
                 "data": {"songs": "500:7000", "p_eq": 0.5, "p_only_other": 0.45}, "milestone": true}]}

- "start": the committed float average a first stage trains on from (the folder "path" of
  "commit"; models/train/resume/ is where such averages are committed), or null for a
  network trained from nothing;
- a stage's "parent": "start" or the name of an earlier stage (its final average); its
  "steps": the step it ends at; "schedule": the learning rate it warms up to over "warmup"
  steps and decays from along one cosine ("lr_end": a first stage's end rate; a stage from
  a parent keeps the parent's); "widen": a larger network from the parent
  (train_shared.py --widen, e.g. "448/128" or "384/128/9g8"); "network": a stage from
  nothing's size (NETWORK_FLAGS; default the shipped network's); "data": the items (DATA_FLAGS:
  the training songs START:END, the shares of equalised, guitar-alone, real-accompaniment
  and silenced items, dropout, batch); "seed": the batches' seed; "validate_minutes": how
  often it validates; "milestone": whether its validated final average is what later runs
  start from (publish_resume).

Each stage trains in its own folder, <work>/<stage>/ (default
~/.cache/stemforge/train/recipes/<generation>/), through train_shared.py, with its log in
<stage>/validation.tsv; a stop (Ctrl-C, SIGTERM, --steps) checkpoints, and running the same
command again resumes where it stopped, stage by stage. A finished stage leaves its final
validated average as ema-<steps>.pt and, exported with float weights, in <stage>/result/,
where the next stage starts, and its learning curves in <stage>/learning.png. --steps N stops after N steps of training (a smoke test).

Resume weights (models/train/resume/, committed so that a fresh clone goes on from them)
change only at a validated milestone: with --publish, the final average of a finished
milestone stage, once validated, is exported there as one float stem file (every weight of
the network, the step and the schedule; the optimiser is left out: a stage warms a fresh one
up from its parent anyway, so nothing more is needed to go on exactly from it), and only when
its weights differ from those already there. Float32: the form that resumes bit for bit.
"""
import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys

from models import ROOT
from stemforge import shared  # the model files' names (importable through the models package)

HERE = os.path.dirname(os.path.abspath(__file__))
RESUME_DIR = os.path.join(HERE, "resume")
START_FILE = "umxl_vocals.onnx"  # one float stem file holds the whole network
# A stage's "data" keys and the trainer's flags they set.
DATA_FLAGS = {"songs": "--songs", "p_eq": "--p-eq", "p_only_other": "--p-only-other", "p_music": "--p-music",
              "p_drop": "--p-drop", "p_drop_vocals": "--p-drop-vocals", "dropout": "--dropout", "batch": "--batch"}
# A stage from nothing: its network's size (default the shipped one's, sharednet.SHIPPED).
NETWORK_FLAGS = {"hidden": "--hidden", "layers": "--layers", "head": "--head", "local": "--local",
                 "local_frames": "--local-frames", "local_gates": "--local-gates"}
STAGE_KEYS = {"name", "parent", "steps", "schedule", "widen", "network", "data", "seed", "validate_minutes",
              "milestone", "run", "about"}
SCHEDULE_KEYS = {"lr", "warmup", "lr_end"}


class RecipeError(Exception):
    pass


def load(path):
    """The recipe at path, checked: every stage named once, its parent before it, known keys."""
    try:
        with open(path) as f:
            recipe = json.load(f)
    except (OSError, ValueError) as e:
        raise RecipeError(f"{path}: {e}")
    stages = recipe.get("stages") or []
    if not recipe.get("generation") or not stages:
        raise RecipeError(f"{path}: a recipe names its generation and at least one stage")
    seen = set()
    for i, stage in enumerate(stages):
        where = f"{path}: stage {stage.get('name', i + 1)}"
        unknown = set(stage) - STAGE_KEYS
        if unknown:
            raise RecipeError(f"{where}: unknown keys {', '.join(sorted(unknown))}")
        if not stage.get("name") or stage["name"] in seen or stage["name"] in ("start", "result"):
            raise RecipeError(f"{where}: each stage needs a name of its own")
        parent = stage.get("parent")
        if parent == "start" and not recipe.get("start"):
            raise RecipeError(f"{where}: its parent is the start, but the recipe has none")
        if parent not in (None, "start") and parent not in seen:
            raise RecipeError(f"{where}: parent {parent} is no earlier stage")
        if not isinstance(stage.get("steps"), int) or stage["steps"] <= 0:
            raise RecipeError(f"{where}: steps is the step the stage ends at")
        if parent and "lr_end" in stage.get("schedule", {}):
            raise RecipeError(f"{where}: a stage from a parent decays to the parent's end rate (no lr_end)")
        if not parent and stage.get("widen"):
            raise RecipeError(f"{where}: only a parent's network can be widened")
        if parent and stage.get("network"):
            raise RecipeError(f"{where}: a stage from a parent trains the parent's network (widen to change it)")
        unknown = set(stage.get("schedule", {})) - SCHEDULE_KEYS
        unknown |= set(stage.get("data", {})) - set(DATA_FLAGS)
        unknown |= set(stage.get("network", {})) - set(NETWORK_FLAGS)
        if unknown:
            raise RecipeError(f"{where}: unknown keys {', '.join(sorted(unknown))}")
        seen.add(stage["name"])
    start = recipe.get("start")
    if start and not (start.get("commit") and start.get("path")):
        raise RecipeError(f"{path}: the start is a commit and a folder of it")
    return recipe


def trainer_args(stage, init):
    """The train_shared.py arguments of a stage that starts from the float file folder `init`
    (None: from nothing)."""
    sched = stage.get("schedule", {})
    args = []
    if init is None:
        args += ["--init", "none", "--steps", str(stage["steps"])]
        for key, flag in (("lr", "--lr"), ("warmup", "--warmup"), ("lr_end", "--lr-end")):
            if key in sched:
                args += [flag, str(sched[key])]
        for key, value in stage.get("network", {}).items():
            args += [NETWORK_FLAGS[key], str(value)]
    else:
        args += ["--init", init, "--extend", str(stage["steps"])]
        for key, flag in (("lr", "--extend-lr"), ("warmup", "--extend-warmup")):
            if key in sched:
                args += [flag, str(sched[key])]
        if stage.get("widen"):
            args += ["--widen", stage["widen"]]
    for key, value in stage.get("data", {}).items():
        args += [DATA_FLAGS[key], str(value)]
    if "seed" in stage:
        args += ["--seed", str(stage["seed"])]
    if "validate_minutes" in stage:
        args += ["--validate-minutes", str(stage["validate_minutes"])]
    return args


def git_folder(commit, path, dest):
    """The model files of folder `path` at `commit` of this tree's repository (the stem
    files, the joint file and their weight files; nothing else the folder holds), into dest
    (once)."""
    if os.path.exists(os.path.join(dest, START_FILE)):
        return
    listed = subprocess.run(["git", "-C", ROOT, "ls-tree", commit, path.rstrip("/") + "/"],
                            capture_output=True, text=True)
    if listed.returncode != 0 or not listed.stdout.strip():
        raise RecipeError(f"commit {commit} has no {path}/ in {ROOT} (a shallow clone lacks the history: "
                          f"git fetch --unshallow){': ' + listed.stderr.strip() if listed.stderr.strip() else ''}")
    model_files = shared.MODEL_FILES + (shared.JOINT_MODEL_FILE,)
    tmp = dest + ".tmp"
    os.makedirs(tmp, exist_ok=True)
    for line in listed.stdout.splitlines():
        meta, name = line.split("\t", 1)  # "<mode> <type> <object>\t<path>"
        if meta.split()[1] != "blob" or not os.path.basename(name).startswith(model_files):
            continue
        with open(os.path.join(tmp, os.path.basename(name)), "wb") as f:
            subprocess.run(["git", "-C", ROOT, "show", f"{commit}:{name}"], stdout=f, check=True)
    if not os.path.exists(os.path.join(tmp, START_FILE)):
        raise RecipeError(f"commit {commit}'s {path}/ holds no {START_FILE}")
    os.replace(tmp, dest)


def trainer_env(threads):
    """The trainer's environment: the models package on the path, and torch's and OpenBLAS's
    threads in one OpenMP pool (the OpenMP build of OpenBLAS, when installed: with two pools
    taking turns on the cores a step took 1.4x as long)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    blas = [d for d in (f"/usr/lib/{arch}/openblas-openmp" for arch in ("x86_64-linux-gnu", "aarch64-linux-gnu"))
            if os.path.isdir(d)]
    if blas:
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [blas[0], os.environ.get("LD_LIBRARY_PATH")]))
    return env


def checkpoint_step(path):
    import torch
    return int(torch.load(path, map_location="cpu")["step"]) if os.path.exists(path) else None


def weights_digest(state_dict):
    """A digest of a network's weights (names, shapes and values), to tell whether they moved."""
    digest = hashlib.sha256()
    for name in sorted(state_dict):
        if name.endswith("num_batches_tracked"):
            continue
        value = state_dict[name].detach().float().contiguous().cpu().numpy()
        digest.update(f"{name} {value.shape}\0".encode() + value.tobytes())
    return digest.hexdigest()


def publish_resume(average, resume_dir=RESUME_DIR, export_args=()):
    """Exports a finished milestone's kept average (ema-<step>.pt) into resume_dir as one
    float stem file, if it was validated and its weights differ from those there. Gives
    "published", "unchanged" or raises RecipeError for an average that was never validated."""
    import torch
    from models.train.sharednet import from_onnx
    state = torch.load(average, map_location="cpu")
    if not state.get("valid"):
        raise RecipeError(f"{average} was not validated: only a validated milestone becomes resume weights")
    current = os.path.join(resume_dir, START_FILE)
    if os.path.exists(current) and weights_digest(from_onnx(current).state_dict()) == weights_digest(state["ema"]):
        return "unchanged"
    subprocess.run([sys.executable, "-m", "models.train.export", "--shared", "--which", average, "--float",
                    "--stems", "vocals", "--out-dir", resume_dir, *export_args],
                   env=trainer_env(2), check=True)
    return "published"


def run_stage(stage, init, folder, args):
    """Trains one stage to its end or to a stop. Gives True when the stage has ended."""
    os.makedirs(folder, exist_ok=True)
    cmd = [sys.executable, "-m", "models.train.train_shared", "--ckpt-dir", folder,
           "--log", os.path.join(folder, "validation.tsv"), "--threads", str(args.threads),
           "--threads-file", os.path.join(folder, "threads"), "--data", args.data] + trainer_args(stage, init)
    if args.steps:
        cmd += ["--max-steps", str(args.steps)]
    print(f"recipe: stage {stage['name']}: {' '.join(cmd[1:])}", flush=True)
    child = subprocess.Popen(cmd, env=trainer_env(args.threads), cwd=ROOT)

    def forward(sig, _frame):  # the trainer checkpoints and stops; the recipe stops after it
        child.send_signal(sig)

    old = {s: signal.signal(s, forward) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        code = child.wait()
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)
    if code != 0:
        raise RecipeError(f"stage {stage['name']}: the trainer exited with {code}")
    step = checkpoint_step(os.path.join(folder, "last.pt"))
    return step is not None and step >= stage["steps"]


def finish_stage(stage, folder):
    """A finished stage's final average, exported as float weights into <stage>/result/,
    where a later stage starts."""
    average = os.path.join(folder, f"ema-{stage['steps']}.pt")
    if not os.path.exists(average):
        raise RecipeError(f"stage {stage['name']} ended without its final average {average}")
    result = os.path.join(folder, "result")
    if not os.path.exists(os.path.join(result, START_FILE)):
        subprocess.run([sys.executable, "-m", "models.train.export", "--shared", "--which", average, "--float",
                        "--stems", "vocals", "--out-dir", result + ".tmp",
                        "--build-dir", os.path.join(folder, "build")], env=trainer_env(2), check=True)
        os.replace(result + ".tmp", result)
    log = os.path.join(folder, "validation.tsv")
    if os.path.exists(log):
        from models.eval.plots import learning_png
        learning_png(log, os.path.join(folder, "learning.png"))
    return average


def main():
    from models.train.common import data_root
    p = argparse.ArgumentParser(prog="recipe", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("recipe")
    p.add_argument("--steps", type=int, default=0, help="stop after this many steps of training (a smoke test)")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--work", default=None, help="the stages' folders (default ~/.cache/stemforge/train/recipes/GEN)")
    p.add_argument("--data", default=data_root())
    p.add_argument("--publish", action="store_true",
                   help="write a finished milestone's validated average into --resume-dir (if it moved)")
    p.add_argument("--resume-dir", default=RESUME_DIR)
    args = p.parse_args()
    try:
        recipe = load(args.recipe)
        work = args.work or os.path.expanduser(f"~/.cache/stemforge/train/recipes/{recipe['generation']}")
        results = {}
        for stage in recipe["stages"]:
            folder = os.path.join(work, stage["name"])
            parent = stage.get("parent")
            if parent == "start":
                start = recipe["start"]
                init = os.path.join(work, "start")
                git_folder(start["commit"], start["path"], init)
            else:
                init = results.get(parent)
            if not os.path.exists(os.path.join(folder, "result", START_FILE)):
                if not run_stage(stage, init, folder, args):
                    step = checkpoint_step(os.path.join(folder, "last.pt"))
                    print(f"recipe: stage {stage['name']} stopped at step {step} of {stage['steps']}; "
                          f"the same command resumes it", flush=True)
                    return
            average = finish_stage(stage, folder)
            results[stage["name"]] = os.path.join(folder, "result")
            print(f"recipe: stage {stage['name']} done: {average}", flush=True)
            if stage.get("milestone") and args.publish:
                print(f"recipe: resume weights {publish_resume(average, args.resume_dir)} ({args.resume_dir})",
                      flush=True)
        print(f"recipe: {recipe['generation']} generation done", flush=True)
    except RecipeError as e:
        sys.exit(f"recipe: {e}")


if __name__ == "__main__":
    main()
