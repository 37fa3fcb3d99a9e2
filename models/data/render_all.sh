#!/usr/bin/env bash
# Renders the splits in the order the trainer needs them. Resumable: re-run to go on.
#   models/data/render_all.sh [TRAIN_SONGS] [VALID_SONGS]     (JOBS=12 by default)
# valid/ first (the trainer validates on it from its first step), then the real soundtracks
# (music.py; its singing screen needs the library: the newest build*/ of this tree, or
# $STEMFORGE_LIBRARY), then the newest training songs, the benchmark's test/ songs 0-99, the rest of train/, the real guitar tracks and
# last the test/ songs 100-699, each hundred kept for one final measurement of a generation.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
train=${1:-3900}  # 500-4399: renderers 2-7
valid=${2:-140}  # 0-59 the rule's validation songs, 60-99 renderer 5's, 100-139 renderer 7's
jobs=${JOBS:-12}
py=/usr/bin/python3
first=500    # the first training song (renderer 1's 0-499 are no longer trained on)
newest=2000  # renderer 5's first song: the newest songs are rendered before the rest
$py "$here/render.py" --split valid --count "$valid" --jobs "$jobs" --done
$py "$here/music.py"
if [ $((first + train)) -gt "$newest" ]; then
  $py "$here/render.py" --split train --start "$newest" --count $((first + train - newest)) --jobs "$jobs"
fi
$py "$here/render.py" --split test --count 100 --jobs "$jobs" --done
$py "$here/render.py" --split train --start "$first" --count "$train" --jobs "$jobs" --done
$py "$here/render.py" --real
$py "$here/render.py" --split test --start 100 --count 600 --jobs "$jobs"
