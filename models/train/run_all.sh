#!/usr/bin/env bash
# Trains the four stem networks as four background processes of THREADS threads each
# (default 2), detached from the terminal. OpenMP threads wait passively: spinning workers
# of four processes beside OpenBLAS's own threads made a step twenty times slower on a
# busy machine, and past two threads a step gains little (the LSTM is latency-bound). Each resumes from its last checkpoint in
# ~/.cache/stemforge/train/<stem>/, so running this again after an interruption carries on.
#   models/train/run_all.sh [--steps N] [other train.py options]
# ARGS_<stem> adds options for one stem only, e.g. ARGS_vocals="--p-drop-target 0.15".
# Console output: ~/.cache/stemforge/train/<stem>/console.log; process ids: .../pid.
# Stop one: kill "$(cat ~/.cache/stemforge/train/<stem>/pid)" (it checkpoints first).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
threads=${THREADS:-2}
for stem in vocals other bass drums; do
  dir="$HOME/.cache/stemforge/train/$stem"
  mkdir -p "$dir"
  # A stopped trainer may linger as a zombie where nothing reaps orphans (kill -0 still
  # succeeds then); its command line is gone, so look for train.py in it.
  if [ -f "$dir/pid" ] && grep -qa train.py "/proc/$(cat "$dir/pid")/cmdline" 2>/dev/null; then
    echo "run_all: $stem is already training (pid $(cat "$dir/pid"))"
    continue
  fi
  extra_var="ARGS_$stem"
  # shellcheck disable=SC2086
  OPENBLAS_NUM_THREADS=$threads OMP_NUM_THREADS=$threads OMP_WAIT_POLICY=PASSIVE setsid nohup /usr/bin/python3 \
    "$here/train.py" --stem "$stem" --threads "$threads" "$@" ${!extra_var:-} >>"$dir/console.log" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  echo "run_all: $stem started (pid $!)"
done
