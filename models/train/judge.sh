#!/usr/bin/env bash
# A finished decay's rule for shipping, every step of it in one go: exports the running
# average of STEP as the library loads it, scores it on validation songs 0-139 through the
# library against the shipped models, compares its real guitar stretch by stretch with the
# shipped float network, times it against the first generation (through the library and,
# with hyperfine, the four files alone: studies/time_chunk.sh), and applies ship_rule.py.
#   models/train/judge.sh STEP
# The candidate is the kept average ema-STEP.pt of the trainer's folder (CKPT_DIR; default
# ~/.cache/stemforge/train/shared, else the newest recipe stage's folder under
# ~/.cache/stemforge/train/recipes/ that holds it).
# The shipped models are those of the commit that last changed models/VERSION (SHIPPED_REV
# names another), their float network that commit's models/train/resume/; the first
# generation is commit 82eb323's models/ (FIRST_REV). Everything goes under
# ~/.cache/stemforge/judge/ (JUDGE_DIR): ema-STEP/ holds the candidate's files, scores,
# real guitar, cost and rule; shipped-REV/ the shipped models, their float network and their
# scores, taken once and reused by the next decay's judgement. Exits as ship_rule.py does:
# 0 when the candidate ships.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
step=${1:?usage: models/train/judge.sh STEP}
py=/usr/bin/python3
export PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}"  # the models package, for python3 -m
rev=${SHIPPED_REV:-$(git -C "$root" log -1 --format=%h -- models/VERSION)}
first=${FIRST_REV:-82eb323}
work=${JUDGE_DIR:-$HOME/.cache/stemforge/judge}
ckpt=${CKPT_DIR:-$HOME/.cache/stemforge/train/shared}/ema-$step.pt
if [ -z "${CKPT_DIR:-}" ] && [ ! -f "$ckpt" ]; then
  found=$(ls -t "$HOME"/.cache/stemforge/train/recipes/*/*/"ema-$step.pt" 2>/dev/null | head -n 1 || true)
  if [ -n "$found" ]; then ckpt=$found; fi
fi
cand=$work/ema-$step
shipped=$work/shipped-$rev

# fetch REV PATH DIR: the model files (umxl_*) of folder PATH at commit REV, into DIR
fetch() {
  [ -d "$3" ] && return
  rm -rf "$3.tmp" && mkdir -p "$3.tmp"
  git -C "$root" ls-tree --name-only "$1" "$2/" | grep '/umxl_' | while read -r f; do
    git -C "$root" show "$1:$f" >"$3.tmp/$(basename "$f")"
  done
  mv "$3.tmp" "$3"
}

[ -f "$ckpt" ] || { echo "judge.sh: no $ckpt" >&2; exit 2; }
fetch "$rev" models "$shipped/models"
fetch "$rev" models/train/resume "$shipped/float"
fetch "$first" models "$work/first-$first"
if [ ! -f "$shipped/valid/quality.json" ]; then
  "$root/scripts/eval-quality" --models "$shipped/models" --split valid --range 0:140 --out "$shipped/valid"
fi
if [ ! -f "$cand/models/VERSION" ]; then
  $py -m models.train.export --shared --which "$ckpt" --out-dir "$cand/models"
fi
"$root/scripts/eval-quality" --models "$cand/models" --against "$shipped/valid/quality.json" \
  --split valid --range 0:140 --out "$cand/valid"
$py -m models.train.studies.real_guitar "$shipped/float/umxl_vocals.onnx" "$ckpt" --out "$cand/real_guitar.json" |
  tee "$cand/real_guitar.txt"
$py -m models.train.check_library --models "$cand/models" --against "$work/first-$first" --rounds 7 | tee "$cand/cost.txt"
# The models' own runs, alternated with the first generation's as whole processes: steadier
# on a busy machine than the library's figure, which subtracts the identity models' time.
if command -v hyperfine >/dev/null; then
  taskset -c 0,1 hyperfine -N --runs 15 --export-markdown "$cand/cost-hyperfine.md" \
    "$here/studies/time_chunk.sh $work/first-$first" "$here/studies/time_chunk.sh $cand/models" | tee -a "$cand/cost.txt"
fi
$py -m models.train.ship_rule --guitar "$cand/real_guitar.json" "$cand/valid/quality.json" \
  "$shipped/valid/quality.json" | tee "$cand/rule.txt"
