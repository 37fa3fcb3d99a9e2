#!/usr/bin/env bash
# A finished decay's rule for shipping (the eleventh generation's: ship_rule.py --rule
# eleventh), every step of it in one go: exports the running average of STEP as the library
# loads it (the four stem files, then the joint file, checked against them through the
# library), scores it on validation songs 0-139 and the real-singing validation through the
# library against the shipped models, compares its real guitar stretch by stretch with the
# shipped float network, measures its runtime budget against the tenth generation's four files
# (scripts/bench/budget --models, on processors BUDGET_CPUS, default 2,3), and applies
# ship_rule.py.
#   models/train/judge.sh STEP
# The candidate is the kept average ema-STEP.pt of the trainer's folder (CKPT_DIR; default
# ~/.cache/stemforge/train/shared, else the newest recipe stage's folder under
# ~/.cache/stemforge/train/recipes/ that holds it).
# The shipped models are those of the commit that last changed models/VERSION (SHIPPED_REV
# names another), their float network that commit's models/train/resume/. Everything goes
# under ~/.cache/stemforge/judge/ (JUDGE_DIR): ema-STEP/ holds the candidate's files, scores,
# real guitar, budget and rule; shipped-REV/ the shipped models, their float network and
# their scores, taken once and reused by the next decay's judgement. Exits as ship_rule.py
# does: 0 when the candidate ships.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
step=${1:?usage: models/train/judge.sh STEP}
py=/usr/bin/python3
export PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}"  # the models package, for python3 -m
rev=${SHIPPED_REV:-$(git -C "$root" log -1 --format=%h -- models/VERSION)}
work=${JUDGE_DIR:-$HOME/.cache/stemforge/judge}
ckpt=${CKPT_DIR:-$HOME/.cache/stemforge/train/shared}/ema-$step.pt
if [ -z "${CKPT_DIR:-}" ] && [ ! -f "$ckpt" ]; then
  found=$(ls -t "$HOME"/.cache/stemforge/train/recipes/*/*/"ema-$step.pt" 2>/dev/null | head -n 1 || true)
  if [ -n "$found" ]; then ckpt=$found; fi
fi
cand=$work/ema-$step
shipped=$work/shipped-$rev

# fetch REV PATH DIR: the model files of folder PATH at commit REV, into DIR (once)
fetch() {
  $py -c 'import sys; from models.train.recipe import git_folder; git_folder(*sys.argv[1:])' "$@"
}

[ -f "$ckpt" ] || { echo "judge.sh: no $ckpt" >&2; exit 2; }
fetch "$rev" models "$shipped/models"
fetch "$rev" models/train/resume "$shipped/float"
if [ ! -f "$shipped/valid/quality.json" ]; then
  "$root/scripts/eval-quality" --models "$shipped/models" --split valid --range 0:140 --out "$shipped/valid"
fi
if [ ! -f "$cand/models/VERSION" ]; then
  $py -m models.train.export --shared --which "$ckpt" --out-dir "$cand/models"
fi
if [ ! -f "$cand/models/umxl_joint.onnx" ]; then
  $py -m models.train.export_joint --which "$ckpt" --out-dir "$cand/models"
fi
"$root/scripts/eval-quality" --models "$cand/models" --against "$shipped/valid/quality.json" \
  --split valid --range 0:140 --out "$cand/valid"
$py -m models.train.studies.real_guitar "$shipped/float/umxl_vocals.onnx" "$ckpt" --out "$cand/real_guitar.json" |
  tee "$cand/real_guitar.txt"
if [ ! -f "$cand/budget.json" ]; then
  "$root/scripts/bench/budget" --models "$cand/models" --cpus "${BUDGET_CPUS:-2,3}" \
    --out "$cand/budget.json" | tee "$cand/budget.txt"
fi
$py -m models.train.ship_rule --rule eleventh --guitar "$cand/real_guitar.json" --budget "$cand/budget.json" \
  "$cand/valid/quality.json" "$shipped/valid/quality.json" | tee "$cand/rule.txt"
