#!/usr/bin/env bash
# One chunk through each model file of DIR (umxl_*.onnx, the four stems), RUNS times each
# (default 100), with the library's session settings (ort_check, 2 intra-op threads): the
# models' own cost per chunk, without the library's decoding and transforms around it.
# Built for timing as a whole process against another folder, e.g.
#   taskset -c 0,1 hyperfine -N --runs 15 "models/train/studies/time_chunk.sh OLD" "models/train/studies/time_chunk.sh NEW"
# Needs build-train/ort_check and build-train/check_in.f32, which export.py leaves.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${BUILD_DIR:-$here/../../../build-train}
dir=${1:?usage: models/train/studies/time_chunk.sh DIR [RUNS]}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for model in "$dir"/umxl_*.onnx; do
  "$build/ort_check" "$model" "$build/check_in.f32" "$out" "${2:-100}" >/dev/null
done
