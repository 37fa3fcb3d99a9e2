#!/usr/bin/env bash
# Starts (or resumes) the shared four-stem training in the background, detached from the
# terminal, with THREADS threads (default 2). It resumes from
# ~/.cache/stemforge/train/shared/last.pt, so running this again after an interruption
# carries on; the thread count can be changed while it runs by writing a number into
# ~/.cache/stemforge/train/shared/threads (torch and OpenBLAS follow at once).
#   models/train/run_shared.sh [train_shared.py options]
# Console output: ~/.cache/stemforge/train/shared/console.log; process id: .../pid.
# Stop: kill "$(cat ~/.cache/stemforge/train/shared/pid)" (it checkpoints first).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir="$HOME/.cache/stemforge/train/shared"
mkdir -p "$dir"
# THREADS, if given, is written into the threads file; else the file's count (or 2) holds.
[ -n "${THREADS:-}" ] && echo "$THREADS" >"$dir/threads"
[ -f "$dir/threads" ] || echo 2 >"$dir/threads"
threads=$(cat "$dir/threads")
if [ -f "$dir/pid" ] && grep -qa train_shared.py "/proc/$(cat "$dir/pid")/cmdline" 2>/dev/null; then
  echo "run_shared: already training (pid $(cat "$dir/pid"))"
  exit 0
fi
# torch's operations and OpenBLAS's products share one OpenMP pool: with OpenBLAS's own
# threads beside torch's, the two pools took turns on the cores and half the time went
# into the kernel (1.4x the step time). scripts/setup --training installs that OpenBLAS.
openmp_blas=$(ls -d /usr/lib/*/openblas-openmp 2>/dev/null | head -n 1)
if [ -z "$openmp_blas" ]; then
  echo "run_shared: the OpenMP build of OpenBLAS is missing; install it with scripts/setup --training" >&2
  exit 1
fi
LD_LIBRARY_PATH="$openmp_blas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" OMP_NUM_THREADS=$threads setsid nohup /usr/bin/python3 \
  "$here/train_shared.py" --threads "$threads" --threads-file "$dir/threads" "$@" \
  >>"$dir/console.log" 2>&1 </dev/null &
echo $! >"$dir/pid"
echo "run_shared: started (pid $!), log $dir/console.log"
